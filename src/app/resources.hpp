#pragma once
// The application's resource folder, once start-up has published it: the
// place where the packaged runtimes and presets live beside the page.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::app {

// None until start-up has published it (and in headless runs without one).
std::optional<std::filesystem::path> resource_dir();
// Publishes the folder; the first call wins.
void publish_resource_dir(const std::optional<std::string>& dir);

}  // namespace qv::app
