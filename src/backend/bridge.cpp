/*
 * Runs the bridge server as a child process held in a single slot, and answers its state. A start
 * checks the slot, clears away an orphan, spawns the child, stores it and then polls it once
 * through the status call; a status or a later start empties the slot when it finds the child
 * ended. Starts queue on their own lock, taken before the slot's, while a stop takes only the
 * slot's and so can end a bridge that is still settling. The port has a separate lock and changes
 * only after a successful spawn.
 */
#include "backend/bridge.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shutdown.hpp"
#include "backend/account_scope.hpp"
#include "backend/bridge_record.hpp"
#include "backend/child_env.hpp"
#include "backend/runner.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace qv::bridge {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Pause between the spawn and the first status, so that a bridge which exits at once is answered
// as not running.
constexpr auto kSettleDelay = std::chrono::milliseconds(300);
constexpr const char* kClosing = "Application is closing for exit or update";

// An ended child stays here until a status or a start polls it, so a filled slot alone does not
// prove that the bridge runs.
struct ChildSlot {
    std::mutex mu;
    std::optional<platform::Child> child;
};
ChildSlot& child_slot() {
    static ChildSlot s;
    return s;
}

struct PortSlot {
    std::mutex mu;
    // Evaluated once, when port_slot() is first called; later changes to the environment have no
    // effect.
    std::uint16_t port = bridge_port_from(platform::get_env("DRAVIK_BRIDGE_PORT"));
};
PortSlot& port_slot() {
    static PortSlot s;
    return s;
}

// Held through a whole start, so two starts that race cannot both find the
// slot empty and leave one bridge running outside it.
std::mutex& start_lock() {
    static std::mutex mu;
    return mu;
}

std::string status_text(const platform::ExitStatus& st) {
    return "exit code: " + std::to_string(st.code);
}


fs::path log_path() {
    if (auto data = platform::data_dir()) return *data / "bridge.log";
    return "bridge.log";
}

// Linux: the bridge listens on 127.0.0.1 only, so no rule is needed.
void ensure_bridge_firewall_rule(const std::string&) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::cerr << "[Bridge] Listening on the loopback address only; no firewall rule needed\n";
    });
}

}  // namespace

std::uint16_t bridge_port_from(const std::optional<std::string>& env_value) {
    if (!env_value) return kDefaultBridgePort;
    std::string_view s = *env_value;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Five characters at most keep the sum below 100000, so it cannot overflow. "+7900" gives
    // 7900, "70000" passes the loop but fails the range test below, and "007900" is already too
    // long; the last two give the default.
    if (s.empty() || s.size() > 5) return kDefaultBridgePort;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultBridgePort;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) return kDefaultBridgePort;
    return static_cast<std::uint16_t>(value);
}

std::uint16_t current_bridge_port() {
    auto& p = port_slot();
    std::lock_guard lock(p.mu);
    return p.port;
}

// Does not poll the child, so the id may belong to a bridge that has already ended.
std::optional<std::uint32_t> bridge_pid() {
    auto& s = child_slot();
    std::lock_guard lock(s.mu);
    if (!s.child) return std::nullopt;
    return s.child->pid();
}

// What the running bridge writes about itself: its port and the companion
// apps connected now. Read only for our own bridge.
std::optional<Json> own_bridge_state(std::uint32_t pid) {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / kBridgeStateFile, std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions off, broken or half-written text parses to a discarded value, which is no
    // object and so answers none.
    Json state = Json::parse(in, nullptr, false);
    if (!state.is_object()) return std::nullopt;
    auto at = state.find("pid");
    // A file left by an earlier bridge carries another id and is ignored, so its port and client
    // count are not shown for this one.
    if (at == state.end() || !at->is_number_unsigned() || at->get<std::uint64_t>() != pid)
        return std::nullopt;
    return state;
}

Json bridge_process_status() {
    bool running = false;
    std::uint32_t pid = 0;
    {
        auto& s = child_slot();
        std::lock_guard lock(s.mu);
        if (s.child) {
            auto st = s.child->try_wait();
            // try_wait has three outcomes: an error, an empty optional while the child still runs,
            // or its exit status. Both the error and the exit empty the slot.
            if (st && !*st) {
                running = true;
                pid = s.child->pid();
            } else {
                if (st)
                    std::cerr << "[Bridge] Process exited with status " << status_text(**st) << "\n";
                else
                    std::cerr << "[Bridge] Process status check failed: " << st.error() << "\n";
                s.child.reset();
            }
        }
    }
    // The bridge's own file, so asking starts no process.
    Json status{{"running", running}, {"port", current_bridge_port()}, {"connectedClients", 0}};
    // Read after the slot's lock is released, so file access delays no start or stop. A missing or
    // mistyped member leaves the value set above.
    if (auto state = running ? own_bridge_state(pid) : std::nullopt) {
        if (auto port = state->find("port"); port != state->end() && port->is_number_unsigned())
            status["port"] = *port;
        if (auto clients = state->find("connectedClients");
            clients != state->end() && clients->is_number_integer())
            status["connectedClients"] = *clients;
    }
    return status;
}

Result<Json> start_bridge_process(std::optional<std::uint16_t> port) {
    if (exit_cleanup::shutting_down()) return err(kClosing);
    // Only a failure to read the mode matters here; the mode itself is not used.
    if (auto mode = settings::read_runtime_mode(); !mode) return err(mode.error());
    if (port && *port == 0) return err("Bridge port must be a number from 1 to 65535");

    std::lock_guard start(start_lock());
    // Read under the start lock, so a start without a port sees the port that a start before it
    // has just set.
    const std::uint16_t chosen = port ? *port : current_bridge_port();
    const std::string port_text = std::to_string(chosen);

    {
        auto& s = child_slot();
        std::unique_lock lock(s.mu);
        if (s.child) {
            auto st = s.child->try_wait();
            if (st && !*st) {
                // bridge_process_status() takes this same mutex, which is not recursive, so
                // keeping it here would deadlock. The requested port is ignored in this case.
                lock.unlock();
                return bridge_process_status();
            }
            if (st)
                std::cerr << "[Bridge] Previous process exited with status " << status_text(**st)
                          << "; restarting\n";
            else
                std::cerr << "[Bridge] Could not inspect previous process (" << st.error()
                          << "); restarting\n";
            s.child.reset();
        }
    }

    QV_TRY_ASSIGN(auto node, backend::bundled_node_paths());

    // A bridge whose program was killed outright still holds the port and
    // the old admin token; this start takes its place.
    (void)end_orphaned_bridge(node.script);

    platform::SpawnOptions opts;
    opts.program = node.program;
    opts.args = {node.script, "bridge-server", port_text};
    opts.env = backend::child_environment(backend::ChildKind::Bridge);
    backend::defer_extra_ca(opts.env);
    // We hold the writing end: when this program ends, however it ends, the
    // bridge reads the end of its input and stops with it.
    opts.std_in = platform::Stdio::pipe();

    // A fresh log each start; both streams append to it so their lines interleave
    // instead of overwriting each other.
    const fs::path log = log_path();
    // Errors collected here are not reported: when the log cannot be opened, the bridge still
    // starts, only without its output sent to the file.
    std::error_code ec;
    if (log.has_parent_path()) fs::create_directories(log.parent_path(), ec);
    bool log_ok = false;
    {
        std::ofstream truncate(log, std::ios::trunc);
        log_ok = truncate.good();
    }
    if (log_ok) {
        fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write, ec);
        opts.std_out = platform::Stdio::file(log, platform::Stdio::FileMode::append);
        opts.std_err = platform::Stdio::file(log, platform::Stdio::FileMode::append);
    }

    if (auto scope = backend::check_account_scope(); !scope) return err(scope.error());

    auto child = platform::spawn(opts);
    if (!child) return err("Failed to spawn bridge: " + child.error());

    {
        auto& s = child_slot();
        std::lock_guard lock(s.mu);
        // An exit that began during the spawn may already have run its stop on an empty slot.
        // Nothing would end this child later, so it is killed and reaped here instead of stored.
        if (exit_cleanup::shutting_down()) {
            (void)child->kill();
            (void)child->wait();
            return err(kClosing);
        }
        // Written under the slot's lock, so a stop cannot forget the id before it has been
        // recorded.
        record_bridge_process(child->pid());
        s.child = std::move(*child);
    }
    {
        auto& p = port_slot();
        std::lock_guard lock(p.mu);
        p.port = chosen;
    }
    ensure_bridge_firewall_rule(port_text);
    std::this_thread::sleep_for(kSettleDelay);
    return bridge_process_status();
}

// Keeps the slot locked until the child is gone, so a status or start meanwhile waits and then
// finds the slot empty.
void stop_bridge_process() {
    auto& s = child_slot();
    std::lock_guard lock(s.mu);
    if (!s.child) return;
    std::optional<platform::Child> child = std::move(s.child);
    // Moving from an optional leaves it engaged, so without this reset the slot would still seem
    // to hold a bridge.
    s.child.reset();
    const std::uint32_t pid = child->pid();
    (void)child->kill();
    (void)child->wait();
    forget_bridge_process(pid);
}

}  // namespace qv::bridge
