/*
 * Reads config.json as a JSON value and replaces it whole under a lock. read_file_text tells a
 * missing file from an unreadable one: load_config_value treats both as empty settings, while
 * load_config_for_update refuses the unreadable one. A change runs as lock, load for update, edit,
 * save_config_value, and ends in write_config_safely, which keeps backups and renames a temporary
 * file over the target. The loaders take no lock themselves. Locks live in a table shared by the
 * whole process and nest, because write_config_safely takes the lock again under callers that hold
 * it.
 */
#include "settings/store.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/owner_only.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kGuardMinExisting = 201;
constexpr size_t kGuardMinNew = 100;

struct FileText {
    enum class State { missing, ok, unreadable } state = State::missing;
    std::string text;
    std::string error;
};

FileText read_file_text(const fs::path& path) {
    FileText out;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec) {
        // A missing file may show up here through ec or below through the status type; both leave
        // the state at missing. A path that runs through a plain file counts as missing too.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return out;
        out.state = FileText::State::unreadable;
        out.error = ec.message();
        return out;
    }
    if (!fs::exists(st)) return out;
    // Set ahead of the checks, so each early return below only has to fill in `error`. `text` is
    // filled only together with the ok state.
    out.state = FileText::State::unreadable;
    // Checked explicitly because some systems let a directory be opened as a stream, and it would
    // fail only at the first read.
    if (fs::is_directory(st)) {
        out.error = std::error_code(EISDIR, std::generic_category()).message();
        return out;
    }
    // Cleared so that an older failure's code is not reported as this one's; EIO stands in when
    // the stream sets none.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
        return out;
    }
    std::string text;
    char buf[16384];
    // The last block is usually short: read then reports failure although bytes arrived, and
    // gcount keeps them from being lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        text.append(buf, static_cast<size_t>(in.gcount()));
    if (in.bad()) {
        out.error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
        return out;
    }
    if (!text::is_valid_utf8(text)) {
        out.error = "stream did not contain valid UTF-8";
        return out;
    }
    out.state = FileText::State::ok;
    out.text = std::move(text);
    return out;
}

// Unicode White_Space, the set a blank settings file may consist of.
bool is_unicode_blank(std::string_view s) { return unicode::trim_white_space(s).empty(); }

// The value of readable settings text: blank is an empty object.
Result<Json> parse_settings_text(std::string_view text) {
    // Marks go first, since U+FEFF is not Unicode white space: a file holding nothing else would
    // otherwise not count as blank.
    auto rest = skip_byte_order_marks(text);
    if (is_unicode_blank(rest)) return Json::object();
    return json::parse_json(rest);
}

std::string system_text(const std::error_code& ec) {
    return ec.message();
}

// A stored null becomes an empty object; any other value that is not an
// object cannot take the member and is refused.
Result<void> as_stored_object(Json& value, std::string_view key) {
    if (value.is_null()) value = Json::object();
    if (!value.is_object())
        return err("Config safety: config.json does not hold a JSON object; " + std::string(key) +
                   " was not changed");
    return {};
}

fs::path unique_temp_path(const fs::path& base) {
    static std::atomic<unsigned long> counter{0};
    fs::path p = base;
    // The process id separates running copies and the counter separates writes within one: base
    // "config.json.tmp" in process 4242 gives "config.json.tmp.4242.1", then
    // "config.json.tmp.4242.2". The file stays in the target's folder, where a rename can replace
    // the target in one step.
    p += "." + std::to_string(platform::current_pid()) + "." + std::to_string(++counter);
    return p;
}

Result<void> replace_through_temp(const fs::path& temp_base, const fs::path& target,
                                  std::string_view text, std::string_view write_prefix,
                                  std::string_view rename_prefix) {
    // A fresh name per write: two writers never share a half-written file.
    fs::path temp = unique_temp_path(temp_base);
    if (auto w = platform::write_new_file_synced(temp, text); !w)
        return err(std::string(write_prefix) + w.error());
    if (auto r = platform::rename_synced(temp, target); !r) {
        std::error_code ec;
        // Cleanup uses its own error code, so the caller still gets the reason the rename failed.
        fs::remove(temp, ec);
        return err(std::string(rename_prefix) + r.error());
    }
    return {};
}

// Replaces the last extension instead of appending: "config.json" with "json.bak" gives
// "config.json.bak", but a file "state.txt" would give "state.json.bak".
fs::path with_extension(fs::path p, const char* ext) {
    p.replace_extension(ext);
    return p;
}

// One settings file's lock: the in-process mutex, and the lock file held
// while the outermost holder on this process's owning thread is inside.
struct FileLockSlot {
    std::recursive_mutex mu;
    int depth = 0;                             // under mu
    std::optional<platform::FileLock> across;  // under mu
    fs::path lock_file;
};

// Guards only the table, not the files. It is released before a slot's own mutex is awaited, so
// waiting for one file does not block lookups of another.
std::mutex g_locks_mu;
std::map<std::string, std::unique_ptr<FileLockSlot>>& lock_table() {
    static std::map<std::string, std::unique_ptr<FileLockSlot>> table;
    return table;
}

FileLockSlot& slot_for(const fs::path& file) {
    // Normalised so that spellings of one path share a slot: "/d/x/../config.json" and
    // "/d/config.json" both use "/d/config.json.lock".
    std::string key = fs::absolute(file).lexically_normal().string();
    std::lock_guard lock(g_locks_mu);
    auto& slot = lock_table()[key];
    if (!slot) {
        slot = std::make_unique<FileLockSlot>();
        slot->lock_file = fs::path(key + ".lock");
    }
    // Slots are never removed from the table, so the reference stays valid after g_locks_mu is
    // released.
    return *slot;
}

}  // namespace

std::string_view skip_byte_order_marks(std::string_view text) {
    // Taking substr from position 0 is fine for text shorter than the mark: it yields what is
    // there and the comparison fails.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    return text;
}

Result<std::optional<std::string>> read_utf8_file(const fs::path& path) {
    auto file = read_file_text(path);
    if (file.state == FileText::State::missing) return std::optional<std::string>{};
    if (file.state == FileText::State::unreadable) return err(file.error);
    return std::optional<std::string>(std::move(file.text));
}

Result<fs::path> data_dir() {
    auto d = platform::data_dir();
    if (!d) return err(std::string(kNoHomeText));
    return *d;
}

Result<fs::path> config_path() {
    QV_TRY_ASSIGN(auto dir, data_dir());
    return dir / "config.json";
}

Result<fs::path> config_path_for_update() {
    QV_TRY_ASSIGN(auto path, config_path());
    std::error_code ec;
    // The lock file sits beside config.json, so the folder has to exist before SettingsFileLock is
    // taken.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err("Failed to create config directory: " + ec.message());
    return path;
}

Result<fs::path> wallets_path() {
    QV_TRY_ASSIGN(auto dir, data_dir());
    return dir / "wallets.json";
}

Result<Json> load_config_value() {
    QV_TRY_ASSIGN(auto path, config_path());
    auto file = read_file_text(path);
    // An unreadable file looks like empty settings here, so a value from this function must not be
    // edited and saved back; load_config_for_update is the loader for that.
    if (file.state != FileText::State::ok) return Json::object();
    return parse_settings_text(file.text);
}

Result<Json> load_config_for_update(StoredState* state, std::string* cause) {
    StoredState ignored;
    StoredState& st = state ? *state : ignored;
    // A failure here returns before `state` is set, so callers should give it a starting value.
    QV_TRY_ASSIGN(auto path, config_path());
    auto file = read_file_text(path);
    if (file.state == FileText::State::missing) {
        st = StoredState::missing;
        return Json::object();
    }
    if (file.state == FileText::State::unreadable) {
        st = StoredState::unreadable;
        if (cause) *cause = file.error;
        return err("Config safety: refusing to replace " + path.string() +
                   ", which exists but could not be read (" + file.error + ")");
    }
    auto value = parse_settings_text(file.text);
    if (!value) {
        st = StoredState::not_json;
        if (cause) *cause = value.error();
        return err("Config safety: refusing to replace " + path.string() +
                   ", which does not parse as JSON (" + value.error() + ")");
    }
    st = StoredState::parsed;
    return value;
}

Result<Json> load_config_object_for_update(std::string_view key) {
    StoredState state = StoredState::missing;
    std::string cause;
    auto value = load_config_for_update(&state, &cause);
    if (!value) {
        // Only the unreadable case is reworded with the bare cause. A missing home directory or a
        // JSON fault passes through with its own message.
        if (state == StoredState::unreadable) return err("Failed to read config: " + cause);
        return value;
    }
    QV_TRY(as_stored_object(*value, key));
    return value;
}

Result<void> update_config_value(const std::function<Result<void>(Json&)>& change) {
    QV_TRY_ASSIGN(auto path, config_path_for_update());
    SettingsFileLock lock(path);
    QV_TRY_ASSIGN(Json value, load_config_for_update());
    // An error from `change` returns before the save, so the file keeps its old content. `change`
    // runs with the lock held and may itself call functions here that take it.
    QV_TRY(change(value));
    return save_config_value(value);
}

Result<void> update_config_object(std::string_view key,
                                  const std::function<Result<void>(Json&)>& change) {
    return update_config_value([&](Json& value) -> Result<void> {
        QV_TRY(as_stored_object(value, key));
        return change(value);
    });
}

Result<void> save_config_value(const Json& value) {
    QV_TRY_ASSIGN(auto path, config_path());
    std::error_code ec;
    // Done before write_config_safely takes the lock, whose lock file needs the folder.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(system_text(ec));
    return write_config_safely(path, json::write_pretty(value));
}

Result<void> write_config_safely(const fs::path& path, std::string_view text) {
    // Usually nested inside a caller's lock on the same file. It covers only this write, so a
    // caller that loads first must hold the lock from before its load.
    SettingsFileLock lock(path);
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (!ec && fs::exists(st)) {
        std::error_code size_ec;
        auto size = fs::file_size(path, size_ec);
        // With 201 bytes on disk, a text of 99 bytes is refused and one of 100 is written. A file
        // of 200 bytes or less may be replaced by a text of any length.
        if (!size_ec && size >= kGuardMinExisting && text.size() < kGuardMinNew) {
            return err("Config safety: refusing to overwrite " + std::to_string(size) +
                       " bytes with " + std::to_string(text.size()) + " bytes (likely corruption)");
        }
        // The copies are a courtesy: failing to make one never stops the write.
        fs::path bak = with_extension(path, "json.bak");
        fs::path bak2 = with_extension(path, "json.bak2");
        std::error_code copy_ec;
        // The older copy moves on first. In the other order both backups would hold the current
        // file and the previous backup would be lost.
        if (fs::exists(bak, copy_ec) &&
            fs::copy_file(bak, bak2, fs::copy_options::overwrite_existing, copy_ec))
            (void)util::make_owner_only(bak2);
        if (fs::copy_file(path, bak, fs::copy_options::overwrite_existing, copy_ec))
            (void)util::make_owner_only(bak);
    }
    return replace_through_temp(with_extension(path, "json.tmp"), path, text,
                                "Failed to write temp config: ", "Failed to rename temp config: ");
}

// Takes no lock, makes no backup and applies no size guard. Writers that first read the file need
// their own lock, or the last rename wins.
Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
    fs::path base = path;
    base += ".tmp";
    return replace_through_temp(base, path, text, "", "");
}

Result<Json> read_mcp_servers() {
    QV_TRY_ASSIGN(auto path, config_path());
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) return Json::array();
    auto file = read_file_text(path);
    if (file.state == FileText::State::missing) return Json::array();
    if (file.state == FileText::State::unreadable)
        return err("Failed to read config: " + file.error);
    // Byte-order marks are not skipped here: such a file counts as not JSON.
    auto value = json::parse_json(file.text);
    // Text that does not parse gives an empty array, not an error. The member is returned whatever
    // its type, so callers have to check that it is an array.
    if (value && value->is_object()) {
        auto it = value->find("mcpServers");
        if (it != value->end()) return *it;
    }
    return Json::array();
}

std::string active_business_id() {
    auto value = load_config_value();
    if (!value || !value->is_object()) return {};
    auto it = value->find("activeBusinessId");
    if (it == value->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

struct SettingsFileLock::Impl {
    FileLockSlot& slot;
    std::unique_lock<std::recursive_mutex> lock;
};

SettingsFileLock::SettingsFileLock(const fs::path& file) {
    FileLockSlot& slot = slot_for(file);
    // Takes the slot's mutex, which the depth count and the lock file's handle are guarded by;
    // both may be touched only after this line.
    impl_ = std::make_unique<Impl>(Impl{slot, std::unique_lock<std::recursive_mutex>(slot.mu)});
    // Only the outermost holder goes on to the lock file. In update_config_value the depth goes
    // from 0 to 1, and the nested write_config_safely raises it to 2 and returns here.
    if (slot.depth++ > 0) return;
    auto across = platform::FileLock::acquire(slot.lock_file);
    if (across) {
        slot.across.emplace(std::move(across).value());
    } else {
        // A missing folder holds no file to lose (writers that create it do
        // so before they lock); a folder where no lock file can be made takes
        // no settings file either, and the write fails with its own reason.
        spdlog::debug("[settings] no lock across processes for {}: {}", file.string(),
                      across.error());
    }
}

SettingsFileLock::~SettingsFileLock() {
    // The lock file is let go when the depth returns to 0, while the mutex is still held: impl_,
    // which unlocks it, is destroyed after this body. The next thread therefore never finds the
    // old handle in place.
    if (--impl_->slot.depth == 0) impl_->slot.across.reset();
}

}  // namespace qv::settings
