#pragma once
// Where the user's folders are.
#include <filesystem>
#include <optional>

namespace qv::platform {

// The user's profile folder: $HOME when set and not empty, else the
// password database entry of the current user.
std::optional<std::filesystem::path> profile_dir();

}  // namespace qv::platform
