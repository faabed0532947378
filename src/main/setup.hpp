#pragma once
// The setup hook: finishes the application once the event loop is ready.
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace qv::app {
class App;
}

namespace qv::setup {

Result<void> setup_app(app::App& app);
// Disposal of the application's resources: the cleanup before exit or update.
void on_updater_before_exit();

// The application's resource folder, once the setup hook has published it.
std::optional<std::filesystem::path> resource_dir();

}  // namespace qv::setup
