#pragma once
// Where the user's folders are, and the program's own folders among them.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The user's profile folder: $HOME when set and not empty, else the
// password database entry of the current user.
std::optional<std::filesystem::path> profile_dir();

// ~/.dravik (in the profile folder): settings, data and logs. Not created here.
std::optional<std::filesystem::path> data_dir();
// Roaming application data: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// Machine-wide program data: $ProgramData only; none when it is unset.
std::optional<std::filesystem::path> program_data_dir();

// A folder of the desktop's user-dirs.dirs (in $XDG_CONFIG_HOME, else
// ~/.config), `key` naming it ("XDG_DOCUMENTS_DIR"); `fallback` inside the
// profile folder when the file does not name it. None without a profile
// folder.
std::optional<std::filesystem::path> user_dir(const std::string& key, const std::string& fallback);
// The user's Documents and Downloads folders, by user_dir.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();

}  // namespace qv::platform
