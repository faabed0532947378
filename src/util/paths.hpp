#pragma once
// The one place that says where the program keeps its files.
#include <filesystem>
#include <optional>

namespace qv::paths {

// The user's profile folder (see platform::profile_dir).
std::optional<std::filesystem::path> home_dir();
// ~/.dravik: settings, data and logs. Not created here.
std::optional<std::filesystem::path> data_dir();
// Roaming application data: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// Machine-wide program data: $ProgramData only; none when it is unset.
std::optional<std::filesystem::path> program_data_dir();

}  // namespace qv::paths
