#pragma once
// Where the user's folders are.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The user's profile folder: $HOME when set and not empty, else the
// password database entry of the current user.
std::optional<std::filesystem::path> profile_dir();

// A folder of the desktop's user-dirs.dirs (in $XDG_CONFIG_HOME, else
// ~/.config), `key` naming it ("XDG_DOCUMENTS_DIR"); `fallback` inside the
// profile folder when the file does not name it. None without a profile
// folder.
std::optional<std::filesystem::path> user_dir(const std::string& key, const std::string& fallback);
// The user's Documents and Downloads folders, by user_dir.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();

}  // namespace qv::platform
