#pragma once
// The assistant's personality and the user's profile, two Markdown files in
// the data directory, and the personality presets: the user's folder
// ~/.dravik/presets, seeded from the application's own `presets` resources.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::settings {

Result<std::string> save_personality(std::string_view content);
Result<std::string> save_user_profile(std::string_view content);
Result<std::string> load_personality();
Result<std::string> get_user_profile();

// The user's presets folder, created when missing and given the resource
// presets it lacks. `resources` is the application's resource folder, when
// known.
Result<std::string> presets_dir(const std::optional<std::filesystem::path>& resources);
Result<std::string> read_preset_personality(std::string_view name,
                                            const std::optional<std::filesystem::path>& resources);
// presets_dir, then the folder handed to the desktop's opener.
Result<std::string> open_presets_folder(const std::optional<std::filesystem::path>& resources);

}  // namespace qv::settings
