/*
 * Saves, reads back and resolves the folder in which the engine keeps its models. A save runs
 * under the setup lock: the path is checked, the folder created and tested for writing, and only
 * then is the setting replaced by a chain of renames. Reading applies the same path check to what
 * the file holds. Looking up the folder in effect takes no lock and treats a setting it cannot
 * read as absent.
 */
#include "memory_engine/model_path.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "memory_engine/engine.hpp"
#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_utf8.hpp"
#include "util/text.hpp"

namespace qv::memory_engine {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kSetting = "model-path.json";
constexpr const char* kPending = "model-path.json.pending";
constexpr const char* kPrevious = "model-path.json.previous";

// A full disk gets its own message; any other failure the step's own. The
// system's text is never shown.
Error model_path_io_error(const std::error_code& ec, std::string_view step_message) {
    // An empty error code is allowed and selects the step's own sentence; the failed activation
    // below relies on that.
    if (ec == std::errc::no_space_on_device)
        return memory_error("service", "disk_full", msg::kDiskFull);
    return memory_error("service", "model_path_unwritable", step_message);
}

// Must be called right after the failing call, before another library call can change errno.
std::error_code last_errno() {
    return {errno, std::generic_category()};
}

// False can mean "not there" or "could not tell", and only `ec` separates them, so callers test it
// afterwards. The link itself is examined, so a dangling symbolic link counts as existing and is
// moved or removed like a file.
bool file_exists(const fs::path& p, std::error_code& ec) {
    const auto st = fs::symlink_status(p, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return !ec && fs::exists(st);
}

// Writes the whole text, creating or truncating the file.
std::error_code write_whole(const fs::path& p, std::string_view text) {
    errno = 0;
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    if (!f) return last_errno();
    std::error_code ec;
    // Flushing here brings out write errors, such as a full disk, that buffering would otherwise
    // delay until the close.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
        ec = last_errno();
    // The file is closed even after a failed write, and the first error is kept because it is
    // nearest to the cause.
    if (std::fclose(f) != 0 && !ec) ec = last_errno();
    if (!ec && !platform::sync_file(p)) ec = std::make_error_code(std::errc::io_error);
    return ec;
}

Result<void> write_test(const fs::path& folder) {
    // The process id keeps two processes from colliding on one name: process 4242 uses
    // ".dravik-write-check-4242". Within one process the setup lock keeps saves apart.
    const fs::path probe =
        folder / (".dravik-write-check-" + std::to_string(platform::current_pid()));
    errno = 0;
    // "x": a file of that name already there fails the test.
    std::FILE* f = std::fopen(probe.string().c_str(), "wbx");
    if (!f) return model_path_io_error(last_errno(), msg::kModelFolderNotWritable);
    std::fclose(f);
    std::error_code ignored;
    // The folder has already proved writable, so a failed removal does not fail the test.
    fs::remove(probe, ignored);
    return ok();
}

// Until the last rename the new text exists only under the pending name, so a failure while
// writing it leaves the current setting as it was.
Result<void> write_model_path_setting(const fs::path& dir, const std::string& path) {
    std::string encoded;
    try {
        // dump throws on a string that is not valid UTF-8. Encoding comes first, so such a path
        // fails before any file is touched.
        encoded = json(path).dump();
    } catch (const std::exception&) {
        return memory_error("service", "model_path_invalid", msg::kModelPathEncode);
    }
    const fs::path setting = dir / kSetting;
    const fs::path pending = dir / kPending;
    const fs::path previous = dir / kPrevious;
    if (auto ec = write_whole(pending, encoded)) return model_path_io_error(ec, msg::kPendingWrite);

    std::error_code ec;
    if (file_exists(previous, ec)) fs::remove(previous, ec);
    // Covers both the existence check and the removal, as they share `ec`.
    if (ec) return model_path_io_error(ec, msg::kPreviousRemove);

    if (file_exists(setting, ec)) fs::rename(setting, previous, ec);
    if (ec) return model_path_io_error(ec, msg::kCurrentReplace);

    if (auto r = platform::rename_synced(pending, setting); !r) {
        std::error_code back;
        // Puts the old setting back. On a first save there is no previous file and nothing to
        // move. The outcome goes to its own error code, since the failure reported is that of the
        // activation.
        if (file_exists(previous, back)) fs::rename(previous, setting, back);
        return model_path_io_error({}, msg::kActivate);
    }
    return ok();
}

// Expects the caller to hold the setup lock. The setting is written last, so a folder that fails
// the write test never becomes the saved one.
Result<std::string> save_locked(const std::string& path) {
    if (!check_model_folder(path))
        return memory_error("service", "model_path_invalid", msg::kModelPathRejected);
    std::error_code ec;
    fs::create_directories(path, ec);
    // The second test of `ec` keeps an error raised by is_directory itself; not_a_directory is
    // filled in only when the query worked and the answer was no.
    if (!ec && !fs::is_directory(path, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return model_path_io_error(ec, msg::kModelFolderCreate);
    QV_TRY(write_test(path));

    QV_TRY_ASSIGN(fs::path home, ollama_home_dir());
    fs::create_directories(home, ec);
    if (ec) return model_path_io_error(ec, msg::kEngineFolderCreate);
    QV_TRY(write_model_path_setting(home, path));

    // The probe only picks the sentence; the setting is saved either way.
    return std::string(probe_ollama_api() ? kSavedWhileRunning : kSaved);
}

}  // namespace

bool check_model_folder(std::string_view path) {
    if (path.empty() || !fs::path(std::string(path)).is_absolute()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Unsigned, because where char is signed the byte C2 would be -62, fall below 0x20 and get
        // non-ASCII paths refused.
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < path.size()) {
            // The pair is needed because 80 to 9F are also ordinary trailing bytes: C3 80 is the
            // letter U+00C0 and passes, as does C2 A0, while C2 85 is refused.
            const auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

Result<std::optional<std::string>> read_model_path_setting(const fs::path& engine_dir) {
    const fs::path setting = engine_dir / kSetting;
    errno = 0;
    std::FILE* f = std::fopen(setting.string().c_str(), "rb");
    if (!f) {
        // No file, or a parent that is not a folder, means nothing was saved: a success with an
        // empty optional.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return memory_error("service", "model_path_unreadable", msg::kModelPathUnreadable);
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the stream is asked which it
    // was before it is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return memory_error("service", "model_path_unreadable", msg::kModelPathUnreadable);

    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_string())
        return memory_error("service", "model_path_invalid", msg::kModelPathBadFile);
    auto folder = doc.get<std::string>();
    if (!check_model_folder(folder))
        return memory_error("service", "model_path_invalid", msg::kModelPathNotAbsolute);
    return std::optional<std::string>(std::move(folder));
}

Result<std::string> set_ollama_models_path(const std::string& path) {
    return memory_setup_lock().run<std::string>("service", msg::kSetupLockFolder,
                                                [&] { return save_locked(path); });
}

std::string get_ollama_models_path() {
    if (auto home = ollama_home_dir()) {
        // Two tests: the read succeeded, and a setting was there. A damaged setting therefore
        // falls through to the environment instead of failing.
        if (auto saved = read_model_path_setting(*home); saved && *saved) return **saved;
    }
    // A value that is blank or not valid UTF-8 is skipped as if unset; an accepted one is returned
    // untrimmed.
    if (auto env = platform::get_env("OLLAMA_MODELS");
        env && qv::json::is_valid_utf8(*env) && !text::trim(*env).empty())
        return *env;
    if (auto profile = platform::profile_dir()) return profile->string() + "/.ollama/models";
    return "";
}

}  // namespace qv::memory_engine
