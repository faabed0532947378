#include "backend/exit_kill.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <unordered_map>

#include "app/shutdown.hpp"
#include "backend/console.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tracked_children.hpp"
#include "backend/worker_lanes.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/thread.hpp"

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

// ---- running agents -----------------------------------------------------------

namespace {

// How long a kill may wait behind the reaping wait, and how long an
// interrupt may wait for a child that does not read its input.
constexpr auto kWaitSlice = std::chrono::milliseconds(25);
constexpr auto kInputWriteLimit = std::chrono::seconds(5);

struct AgentRegistry {
    std::mutex mu;
    std::vector<std::shared_ptr<AgentRun>> runs;  // oldest first
    std::shared_ptr<AgentRun> newest;
};

AgentRegistry& agent_registry() {
    static AgentRegistry* r = new AgentRegistry;  // outlives late runs at exit
    return *r;
}

}  // namespace

AgentRun::AgentRun(platform::Child child)
    : pid_(child.pid()), child_(std::move(child)), input_(child_.take_std_in()) {}

AgentRun::~AgentRun() {
    // A child nobody reaped is never left behind running.
    std::lock_guard lock(proc_mu_);
    if (!reaped_ && child_.valid()) child_.set_kill_on_drop(true);
}

Result<void> AgentRun::wait_exit() {
    for (;;) {
        std::lock_guard lock(proc_mu_);
        if (reaped_) return {};
        auto status = child_.wait_for(kWaitSlice);
        if (!status) return err(status.error());
        if (status->has_value()) {
            reaped_ = true;
            return {};
        }
    }
}

void AgentRun::kill_tree() {
    std::lock_guard lock(proc_mu_);
    if (reaped_) return;
    auto killed = kill_process_tree(pid_);
    if (!killed) report(killed.error());
    // Members that left the tree but stayed in the child's group.
    (void)child_.kill_group();
}

Result<void> AgentRun::write_input(std::string_view line) {
    std::lock_guard lock(input_mu_);
    if (!input_.is_open()) return err("No agent process is running");
    auto written = input_.write_all(line, platform::deadline_after(kInputWriteLimit));
    if (!written) return err("Failed to write to agent stdin: " + written.error());
    return {};
}

void AgentRun::close_input() {
    std::lock_guard lock(input_mu_);
    input_.close();
}

Result<std::shared_ptr<AgentRun>> register_agent_run(platform::Child child) {
    auto run = std::make_shared<AgentRun>(std::move(child));
    std::shared_ptr<AgentRun> previous;
    {
        auto& reg = agent_registry();
        std::lock_guard lock(reg.mu);
        // The exit paths set the flag before they look here, so a run
        // either is seen by them or sees the flag.
        if (!exit_cleanup::shutting_down()) {
            previous = std::exchange(reg.newest, run);
            reg.runs.push_back(run);
        } else {
            previous = run;
            run = nullptr;
        }
    }
    if (!run) {
        previous->kill_tree();
        (void)previous->wait_exit();
        return err("Application is shutting down");
    }
    if (previous) previous->close_input();
    return run;
}

void finish_agent_run(const std::shared_ptr<AgentRun>& run) {
    {
        auto& reg = agent_registry();
        std::lock_guard lock(reg.mu);
        std::erase(reg.runs, run);
        if (reg.newest == run) reg.newest.reset();
    }
    run->close_input();
}

std::shared_ptr<AgentRun> newest_agent_run() {
    auto& reg = agent_registry();
    std::lock_guard lock(reg.mu);
    return reg.newest;
}

std::vector<std::shared_ptr<AgentRun>> agent_runs() {
    auto& reg = agent_registry();
    std::lock_guard lock(reg.mu);
    return reg.runs;
}

bool stop_running_agent() {
    auto run = newest_agent_run();
    if (!run) return false;
    // The page's call is answered at once; the kill finishes on its own.
    if (!platform::start_detached_thread([run] { run->kill_tree(); })) run->kill_tree();
    return true;
}

void kill_running_agents() {
    for (const auto& run : agent_runs()) run->kill_tree();
}

}  // namespace qv::backend
