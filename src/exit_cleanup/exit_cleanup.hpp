#pragma once
// Orderly exit: the shutting-down flag, the run and window events of the
// application, and the cleanup that every exit path runs.
#include <atomic>
#include <optional>
#include <string>

#include "platform/app_shell.hpp"

namespace qv::exit_cleanup {

// Set by the first exit step of any path and never cleared.
extern std::atomic<bool> SHUTTING_DOWN;
inline bool shutting_down() { return SHUTTING_DOWN.load(std::memory_order_relaxed); }

// The application's run events: lifecycle records, and the cleanup on exit.
void on_run_event(const platform::RunEvent& event);
// Window events of every window; acts on a close request of "main" only.
void on_main_window_close_requested(platform::Shell& shell, const std::string& label,
                                    platform::WindowEventKind kind);
// The cleanup run when the application's resources are disposed of.
void run_exit_cleanup();

// "Quorvel/Connections/control" under $ProgramData, or none when it is unset.
std::optional<std::string> connection_control_dir();

}  // namespace qv::exit_cleanup
