#pragma once
// Orderly exit: the shutting-down flag, the run and window events of the
// application, and the cleanup that every exit path runs. Three paths lead to
// it (the main window's close request, the final exit event, the disposal of
// the application's resources), each with its own order of steps; every step
// is harmless to repeat.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/shutdown.hpp"
#include "platform/app_shell.hpp"

namespace qv::exit_cleanup {

// The running agent's process id, filled by the streamed agent run.
struct RunningAgentSlot {
    std::mutex mu;
    std::optional<std::uint32_t> pid;
};
extern RunningAgentSlot RUNNING_AGENT_PID;

// The application's run events: lifecycle records, and the cleanup on exit.
void on_run_event(const platform::RunEvent& event);
// Window events of every window; acts on a close request of "main" only.
void on_main_window_close_requested(platform::Shell& shell, const std::string& label,
                                    platform::WindowEventKind kind);
// The cleanup run when the application's resources are disposed of.
void run_exit_cleanup();

// Kills the running agent's process tree and empties its slot. The slot's
// lock is held during the kill, so an agent run that wants the slot waits.
void kill_running_agent();


}  // namespace qv::exit_cleanup
