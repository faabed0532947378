#include "exit_cleanup/exit_cleanup.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "main/lifecycle_log.hpp"
#include "util/paths.hpp"

namespace qv::exit_cleanup {

std::atomic<bool> SHUTTING_DOWN{false};

namespace {
void begin_shutdown() { SHUTTING_DOWN.store(true, std::memory_order_relaxed); }
}  // namespace

void on_run_event(const platform::RunEvent& event) {
    using nlohmann::json;
    switch (event.kind) {
        case platform::RunEventKind::Ready:
            lifecycle::append_lifecycle_event("app-ready", json::object());
            break;
        case platform::RunEventKind::ExitRequested: {
            json details = json::object();
            details["code"] = event.exit_code ? json(*event.exit_code) : json(nullptr);
            details["source"] = event.exit_code ? "programmatic" : "user-interaction";
            lifecycle::append_lifecycle_event("app-exit-requested", std::move(details));
            break;
        }
        case platform::RunEventKind::Exit:
            lifecycle::append_lifecycle_event("app-exit", json::object());
            begin_shutdown();
            break;
    }
}

void on_main_window_close_requested(platform::Shell& shell, const std::string& label,
                                    platform::WindowEventKind kind) {
    if (label != "main" || kind != platform::WindowEventKind::CloseRequested) return;
    lifecycle::append_lifecycle_event("window-close-requested", {{"window", "main"}});
    begin_shutdown();
    shell.request_exit(0);
}

void run_exit_cleanup() { begin_shutdown(); }

std::optional<std::string> connection_control_dir() {
    auto base = paths::program_data_dir();
    if (!base) return std::nullopt;
    return (*base / "Quorvel" / "Connections" / "control").string();
}

}  // namespace qv::exit_cleanup
