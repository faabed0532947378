#include "backend/exit_kill.hpp"

#include <set>
#include <system_error>
#include <unordered_map>

#include "backend/console.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tracked_children.hpp"
#include "backend/worker_lanes.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"

namespace qv::backend {
namespace fs = std::filesystem;
namespace {

void report(const std::string& sentence) {
    write_console_line("[exit-cleanup] " + sentence);
}

// The running executable's path as the system reports it is resolved, so a
// candidate is matched as written and as it resolves.
std::vector<fs::path> with_resolved(const std::vector<fs::path>& candidates) {
    std::vector<fs::path> out = candidates;
    for (const auto& c : candidates) {
        std::error_code ec;
        auto resolved = fs::canonical(c, ec);
        if (!ec && resolved != c) out.push_back(resolved);
    }
    return out;
}

}  // namespace

Result<void> kill_process_tree(std::uint32_t pid) {
    return platform::kill_process_tree(pid);
}

void kill_tracked_child_processes() {
    for (LaneId id : {LaneId::Read, LaneId::Long, LaneId::Schedule, LaneId::Relay})
        (void)stop_idle_node_api_worker(node_api_lane(id));
    for (std::uint32_t pid : tracked_child_processes()) {
        auto killed = kill_process_tree(pid);
        if (!killed) report(killed.error());
    }
    clear_tracked_child_processes();
}

bool is_spared_runtime_process(const std::vector<std::string>& command_line) {
    for (const auto& arg : command_line)
        if (arg == "--dravik-connection-service" || arg == "workspace-pilot-host") return true;
    return false;
}

void kill_stray_runtime_processes(const std::vector<fs::path>& runtime_paths) {
    if (runtime_paths.empty()) return;
    const auto candidates = with_resolved(runtime_paths);
    const std::uint32_t self = platform::current_pid();
    const auto snapshot = platform::process_snapshot();

    std::unordered_map<std::uint32_t, const platform::ProcessEntry*> by_pid;
    for (const auto& p : snapshot) by_pid.emplace(p.pid, &p);

    // Ancestors of `p` up to this process, nearest first; none when `p` does
    // not descend from us.
    auto ancestry =
        [&](const platform::ProcessEntry& p) -> std::optional<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> chain;
        std::set<std::uint32_t> seen{p.pid};
        std::uint32_t parent = p.parent_pid;
        for (;;) {
            if (parent == self) return chain;
            if (parent == 0 || !seen.insert(parent).second) return std::nullopt;
            auto it = by_pid.find(parent);
            if (it == by_pid.end()) return std::nullopt;
            chain.push_back(parent);
            parent = it->second->parent_pid;
        }
    };

    std::set<std::uint32_t> killed;
    for (const auto& p : snapshot) {
        if (p.pid == self || p.executable.empty()) continue;
        bool is_runtime = false;
        for (const auto& c : candidates)
            if (p.executable == c) is_runtime = true;
        if (!is_runtime) continue;
        auto chain = ancestry(p);
        if (!chain) continue;
        if (is_spared_runtime_process(p.command_line)) continue;
        // Already gone with the tree of a process killed before it.
        bool inside_killed_tree = false;
        for (auto a : *chain)
            if (killed.count(a)) inside_killed_tree = true;
        if (inside_killed_tree) continue;
        auto result = kill_process_tree(p.pid);
        if (!result) report(result.error());
        killed.insert(p.pid);
    }
}

void kill_stray_runtime_processes() {
    kill_stray_runtime_processes(private_runtime_candidates(current_roots()));
}

}  // namespace qv::backend
