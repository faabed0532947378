/*
 * Turns the application's exit signals into lifecycle records and a teardown of its helper
 * processes. Each of the three paths raises the shutting-down flag first, then stops the tunnel,
 * the tracked children and the stray runtime processes, and ends with the bridge and the running
 * agent. A path that writes a record does so before its teardown starts. The running agent's
 * process id is shared with the agent run and is touched here only under the slot's mutex.
 */
#include "exit_cleanup/exit_cleanup.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/lifecycle_log.hpp"
#include "backend/exit_kill.hpp"
#include "platform/user_dirs.hpp"

namespace qv::exit_cleanup {

RunningAgentSlot RUNNING_AGENT_PID;

namespace {

void begin_shutdown() {
    SHUTTING_DOWN.store(true, std::memory_order_relaxed);
}

void kill_tracked_child_processes() {
    backend::kill_tracked_child_processes();
}
// The runtime processes of ours that nobody tracked, sparing the connection
// service and the Team host.
void stop_connection_services() {
    backend::kill_stray_runtime_processes();
}

}  // namespace

void kill_running_agent() {
    std::lock_guard lock(RUNNING_AGENT_PID.mu);
    auto pid = RUNNING_AGENT_PID.pid;
    // Emptied under the same lock that read it, so a repeated call finds no id and cannot kill a
    // process that has since been given the same number.
    RUNNING_AGENT_PID.pid.reset();
    if (pid) (void)backend::kill_process_tree(*pid);
    backend::kill_running_agents();
}

void on_run_event(const platform::RunEvent& event) {
    using nlohmann::json;
    switch (event.kind) {
        case platform::RunEventKind::Ready:
            lifecycle::append_lifecycle_event("app-ready", json::object());
            break;
        // Records the request and stops nothing; the teardown waits for Exit.
        case platform::RunEventKind::ExitRequested: {
            json details = json::object();
            // The test is for a code being present, not for its value: exit code 0 is recorded as
            // 0 and "programmatic", no code as null and "user-interaction".
            details["code"] = event.exit_code ? json(*event.exit_code) : json(nullptr);
            details["source"] = event.exit_code ? "programmatic" : "user-interaction";
            lifecycle::append_lifecycle_event("app-exit-requested", std::move(details));
            break;
        }
        case platform::RunEventKind::Exit:
            lifecycle::append_lifecycle_event("app-exit", json::object());
            begin_shutdown();
            stop_tunnel_process();
            kill_tracked_child_processes();
            stop_connection_services();
            // The agent goes before the bridge here; the other two paths stop the bridge first.
            kill_running_agent();
            stop_bridge_process();
            break;
    }
}

void on_main_window_close_requested(platform::Shell& shell, const std::string& label,
                                    platform::WindowEventKind kind) {
    if (label != "main" || kind != platform::WindowEventKind::CloseRequested) return;
    lifecycle::append_lifecycle_event("window-close-requested", {{"window", "main"}});
    begin_shutdown();
    stop_tunnel_process();
    kill_tracked_child_processes();
    stop_connection_services();
    stop_bridge_process();
    kill_running_agent();
    // Comes last, so the teardown is done before the shell is asked to exit.
    shell.request_exit(0);
}

void run_exit_cleanup() {
    begin_shutdown();
    stop_tunnel_process();
    kill_tracked_child_processes();
    stop_connection_services();
    stop_bridge_process();
    kill_running_agent();
}

}  // namespace qv::exit_cleanup
