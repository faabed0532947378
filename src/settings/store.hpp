#pragma once
// The settings file store: `config.json` in the data directory ~/.dravik,
// read whole as a JSON value and replaced whole through the safe writer.
//
// To change keys, take the file's lock, load, change and save
// (`update_config_value` does the three under the lock). Every
// read-modify-write of a settings file goes through its lock, so two writers
// in this process never lose each other's change, and a file that exists but
// cannot be read is never replaced by a document built from nothing. The lock
// holds across processes too, so two running copies lose no change either.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::settings {

using Json = nlohmann::json;

inline constexpr std::string_view kNoHomeText = "Could not find home directory";

// ~/.dravik, or "Could not find home directory". Not created here.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> config_path();
// config_path for a writer, its folder created first ("Failed to create
// config directory: " and the system's text), so the file's lock holds across
// processes from the very first write on.
Result<std::filesystem::path> config_path_for_update();
Result<std::filesystem::path> wallets_path();

// The whole file as a JSON value of any type. Missing, unreadable, not UTF-8,
// empty or blank after leading byte-order marks: an empty object. Text that
// is not JSON: the reader's message.
Result<Json> load_config_value();
// Writes the value pretty-printed as the whole file through the safe writer,
// creating the data directory first.
Result<void> save_config_value(const Json& value);

// Replaces a settings-style file by `text`: keeps the previous file as
// `.json.bak` (and that one as `.json.bak2`), writes a fresh temporary file,
// flushes it and renames it over the target. Refuses to replace a file of
// 201 bytes or more with a text under 100 bytes.
Result<void> write_config_safely(const std::filesystem::path& path, std::string_view text);

// `mcpServers` of the file, an empty array when there is none.
Result<Json> read_mcp_servers();
// `activeBusinessId` of the file; empty when missing or unreadable.
std::string active_business_id();

// Lock of one settings file, held across threads and processes (an advisory
// lock on the file's name + ".lock" beside it); a thread may take it again
// while it holds it.
class SettingsFileLock {
  public:
    explicit SettingsFileLock(const std::filesystem::path& file);
    ~SettingsFileLock();
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the settings file turned out to hold.
enum class StoredState { missing, parsed, not_json, unreadable };

// The stored value for a writer, to be called with the file's lock held.
// Missing or blank: an empty object. A file that exists but cannot be read,
// or whose text is not JSON, is refused with a sentence that names the file
// (and the line and column of a JSON fault), so it is never replaced by a
// document built from nothing. `state` says which; `cause` receives the bare
// reason (the system's text or the reader's message) for readers that report
// it their own way.
Result<Json> load_config_for_update(StoredState* state = nullptr, std::string* cause = nullptr);

// The stored object for a writer that sets one top-level `key`, to be called
// with the file's lock held. Missing, blank or null: an empty object. A file
// that cannot be read ("Failed to read config: " and the system's text), does
// not parse, or holds something other than an object is refused, so the write
// never replaces what it could not keep.
Result<Json> load_config_object_for_update(std::string_view key);

// Load, change and save `config.json` under its lock.
Result<void> update_config_value(const std::function<Result<void>(Json&)>& change);
// The same for a writer of top-level members: `change` gets the stored object
// (an empty one for a missing, blank or null file); a document that is not an
// object is refused with a sentence saying `key` was not changed.
Result<void> update_config_object(std::string_view key,
                                  const std::function<Result<void>(Json&)>& change);

// Replaces a small state file whole (temporary file, flush, rename), so a
// crash leaves the old or the new content. The error is the system's text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// A whole text file that must be UTF-8: none when it does not exist, else
// the text or the system's reason ("stream did not contain valid UTF-8" for
// other bytes).
Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

// Shared by the store's readers: strips leading U+FEFF characters.
std::string_view skip_byte_order_marks(std::string_view text);

}  // namespace qv::settings
