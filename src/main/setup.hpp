#pragma once
// The setup hook: finishes the application once the event loop is ready.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace qv::app {
class App;
}

namespace qv::setup {

// The event that carries the bridge's state (bridge_status's answer) once the
// bridge started a moment after the window opened.
inline constexpr std::string_view kBridgeStatusEvent = "bridge-status";

// The hooks that need no window system (the forced job pass among them) are
// installed under every shell, so a tool that runs the core headless
// (qv-invoke) gets them as the program does; windows and local workers start
// only with a window system.
Result<void> setup_app(app::App& app);
// Disposal of the application's resources: the cleanup before exit or update.
void on_updater_before_exit();

// Addresses a page's new-window request may hand to the default browser:
// http, https and mailto.
bool is_external_link(std::string_view url);

// The page script of the start-up diagnostic report.
const char* startup_diagnostic_script();

}  // namespace qv::setup
