/*
 * Copies the data folder and the application-data folder into one snapshot folder, and reports
 * whether such a snapshot exists and when it was last modified. The snapshot lies inside the data
 * folder itself, and the three entry points derive its path afresh from data_dir(), so no state is
 * kept between calls. Each checks developer mode before it touches the disk.
 */
#include "backup/dev_snapshot.hpp"

#include <chrono>
#include <filesystem>

#include "files/dev_backup.hpp"
#include "platform/user_dirs.hpp"
#include "shell_commands/dev_support.hpp"

namespace qv::backup {
namespace fs = std::filesystem;

namespace {

// Looks at the link itself, so a dangling symbolic link counts as present. A path that cannot be
// examined counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Result<void> dev_backup_config() {
    if (!shell_commands::is_dev_mode()) return err("Dev mode not enabled");
    auto data = platform::data_dir();
    if (!data) return err("Cannot determine home directory");
    const fs::path snapshot = *data / files::kDevBackupName;
    std::error_code ec;
    // The old snapshot goes first; otherwise files deleted since the last run would linger among
    // the new copies.
    if (present(snapshot)) {
        fs::remove_all(snapshot, ec);
        if (ec) return err("Failed to clear old backup: " + ec.message());
    }
    fs::create_directories(snapshot, ec);
    if (ec) return err("Failed to create backup dir: " + ec.message());
    if (present(*data)) {
        auto copied = files::copy_dir_filtered(*data, snapshot / "home");
        if (!copied) return err("Failed to backup home .dravik: " + copied.error());
    }
    // A missing application-data folder is no error; the snapshot then simply has no "appdata".
    if (auto appdata = shell_commands::appdata_dir(); appdata && present(*appdata)) {
        auto copied = files::copy_dir_filtered(*appdata, snapshot / "appdata");
        if (!copied) return err("Failed to backup appdata .dravik: " + copied.error());
    }
    return {};
}

Result<nlohmann::json> dev_backup_info() {
    if (!shell_commands::is_dev_mode()) return err("Dev mode not enabled");
    auto data = platform::data_dir();
    if (!data) return err("Cannot determine home directory");
    const fs::path snapshot = *data / files::kDevBackupName;
    fs::path target = snapshot / "home";
    // A snapshot without "home" still counts when it has a config.json at its top level, a layout
    // dev_backup_config does not write. dev_has_backup applies the same two tests.
    if (!present(target)) target = snapshot / "config.json";
    if (!present(target)) return nlohmann::json{{"exists", false}};
    std::error_code ec;
    const auto written = fs::last_write_time(target, ec);
    if (ec) return err(ec.message());
    // File times may count from another epoch than Unix time, hence the conversion through to_sys.
    // Moments before 1970 are reported as 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(written).time_since_epoch())
                          .count();
    return nlohmann::json{{"exists", true}, {"modifiedUnix", static_cast<long long>(secs < 0 ? 0 : secs)}};
}

bool dev_has_backup() {
    if (!shell_commands::is_dev_mode()) return false;
    auto data = platform::data_dir();
    if (!data) return false;
    const fs::path snapshot = *data / files::kDevBackupName;
    return present(snapshot / "home") || present(snapshot / "config.json");
}

}  // namespace qv::backup
