#pragma once
// Developer and support commands: developer mode, restoring and resetting
// the data folders around the developer backup, the device description for
// support requests, the page's diagnostic lines, and opening web and mail
// links with the desktop's default handler.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::shell_commands {

// On exactly when DRAVIK_DEV is "1"; read at every call.
bool is_dev_mode();

// `.dravik` in the roaming application-data folder.
std::optional<std::filesystem::path> appdata_dir();

Result<void> dev_restore_config();
Result<void> reset_app_data();

struct SupportDeviceInfo {
    std::string platform;      // "linux"
    std::string os_version;    // distribution and kernel, or "unknown"
    std::string architecture;  // the machine name uname gives ("x86_64")
    std::string app_version;
};
SupportDeviceInfo collect_support_device_info();

// One standard-error line; lifecycle messages of the page also go to the
// lifecycle log. Never fails.
void frontend_diagnostic_log(const std::string& message);

// Opens http, https and mailto links; anything else is refused.
Result<void> open_url(const std::string& url);

}  // namespace qv::shell_commands
