/*
 * Holds the process-wide exit flag and two replaceable stop callbacks behind one mutex. The
 * setters store a callback, and the stop calls run whichever one is installed at that moment.
 */
#include "app/shutdown.hpp"

#include <mutex>

#include "platform/user_dirs.hpp"

namespace qv::exit_cleanup {

std::atomic<bool> SHUTTING_DOWN{false};

namespace {

std::mutex g_stoppers_mu;
std::function<void()> g_stop_tunnel;
std::function<void()> g_stop_bridge;

void run_stopper(const std::function<void()>& which) {
    // Only the copy is made under the lock. The stop runs after its release, so a slow one holds
    // up no setter.
    std::function<void()> stop;
    {
        std::lock_guard lock(g_stoppers_mu);
        stop = which;
    }
    if (stop) stop();
}

}  // namespace

void set_tunnel_stopper(std::function<void()> stop) {
    std::lock_guard lock(g_stoppers_mu);
    g_stop_tunnel = std::move(stop);
}

void set_bridge_stopper(std::function<void()> stop) {
    std::lock_guard lock(g_stoppers_mu);
    g_stop_bridge = std::move(stop);
}

void stop_tunnel_process() {
    run_stopper(g_stop_tunnel);
}

void stop_bridge_process() {
    run_stopper(g_stop_bridge);
}

std::optional<std::string> connection_control_dir() {
    auto base = platform::program_data_dir();
    if (!base) return std::nullopt;
    return (*base / "Quorvel" / "Connections" / "control").string();
}

}  // namespace qv::exit_cleanup
