#include "backend/spare_runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/shutdown.hpp"
#include "backend/child_env.hpp"
#include "backend/tracked_children.hpp"

namespace qv::backend {
namespace {

// A runtime reads its input at once, even while it is still starting; a
// reader that takes longer has hung.
constexpr std::chrono::seconds kHandOverLimit{10};

struct Runtime {
    platform::Child child;
    NodePaths paths;
    platform::EnvList base;  // what it was started with, the flag aside
    std::filesystem::path cwd;
    bool renew = true;  // a run it serves leaves a spare for the next
};

// Runs that come close together (an action that saves and then reads its
// list, a view that asks for several things) each find a spare while the
// person is at work; after a quiet spell one is kept for the next click.
using Clock = std::chrono::steady_clock;

struct Timing {
    Clock::duration close_together = std::chrono::seconds(2);
    Clock::duration quiet_spell = std::chrono::seconds(30);
};

struct Slot {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Runtime> spares;
    std::optional<Clock::time_point> last_run;  // when a run last took one
    Clock::time_point busy_until{};             // kBusySpares are kept until then
    // Runs before then are the page's start-up calls, which leave no spare;
    // the page's first call sets it and nothing moves it later.
    Clock::time_point startup_until{};
    bool trimmer = false;
    bool preparing = false;  // a spare for reads is being started
    Timing timing;
};

// Never destroyed: the trimmer waits on it until the process ends.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

platform::EnvList own_environment() {
    platform::EnvList env = platform::current_environment();
    platform::env_unset(env, kHandedEnvFlag);
    return env;
}

std::filesystem::path working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : cwd;
}

// Kills and reaps a runtime that will not run anything, then forgets it.
void end_runtime(platform::Child& child) {
    const auto pid = child.pid();
    (void)child.kill_group();
    (void)child.kill();
    (void)child.wait();
    untrack_child_process(pid);
}

Result<Runtime> start_runtime(const NodePaths& paths) {
    Runtime rt{platform::Child(), paths, own_environment(), working_folder()};
    platform::SpawnOptions options;
    options.program = paths.program;
    options.args = {paths.script, kSpareMode};
    options.env = rt.base;
    platform::env_set(options.env, kHandedEnvFlag, "1");
    defer_extra_ca(options.env);
    options.std_in = platform::Stdio::pipe();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(options);
    if (!child) return err("Failed to execute node: " + child.error());
    rt.child = std::move(*child);
    track_child_process(rt.child.pid());
    return rt;
}

struct Taken {
    std::optional<Runtime> spare;  // when it would start exactly as a runtime started now would
    bool renew = true;             // whether the run leaves a spare
};

Taken take_spare(const NodePaths& paths) {
    Taken taken;
    auto& spare = taken.spare;
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        if (!s.spares.empty()) {
            spare = std::move(s.spares.front());
            s.spares.pop_front();
        }
        // The page's first call and the calls within two seconds of it are
        // the start-up's, not a person at work: none of them leaves a spare,
        // so a window left idle after its start keeps none waiting.
        const auto now = Clock::now();
        const bool first = spare && !spare->renew;
        if (first) s.startup_until = now + s.timing.close_together;
        if (first || now < s.startup_until) {
            taken.renew = false;
            s.last_run.reset();
        } else {
            if (s.last_run && now - *s.last_run < s.timing.close_together)
                s.busy_until = now + s.timing.quiet_spell;
            s.last_run = now;
        }
    }
    if (!spare) return taken;
    auto status = spare->child.try_wait();
    const bool usable = status && !*status && spare->paths.program == paths.program &&
                        spare->paths.script == paths.script && spare->cwd == working_folder() &&
                        spare->base == own_environment();
    if (!usable) {
        end_runtime(spare->child);
        spare.reset();
    }
    return taken;
}

}  // namespace

Result<HandedRun> hand_over_one_shot(const NodePaths& paths, const platform::EnvList& env,
                                     const std::vector<std::string>& operation) {
    // A spare that died while it waited is no failure of the run: one
    // started now takes its place.
    bool renew = true;
    for (int attempt = 0;; ++attempt) {
        std::optional<Runtime> spare;
        if (attempt < 2) {
            auto taken = take_spare(paths);
            spare = std::move(taken.spare);
            // The first take decides: a retry is the same run.
            if (attempt == 0) renew = taken.renew;
        }
        const bool was_spare = spare.has_value();
        Runtime rt;
        if (spare) {
            rt = std::move(*spare);
        } else {
            QV_TRY_ASSIGN(rt, start_runtime(paths));
        }
        const std::string header = handed_environment(rt.base, env, &operation);
        auto written =
            rt.child.std_in().write_all(header, platform::deadline_after(kHandOverLimit));
        rt.child.std_in().close();
        if (written) return HandedRun{std::move(rt.child), renew};
        end_runtime(rt.child);
        if (!was_spare) return err("Failed to execute node: " + written.error());
    }
}

namespace {

// Lets go of the spares beyond one once runs have been quiet for a spell.
// It sleeps without a deadline while there is nothing to let go, so an idle
// window wakes nothing.
void trim_when_quiet() {
    auto& s = slot();
    std::unique_lock lock(s.mu);
    for (;;) {
        if (s.spares.size() <= 1 || exit_cleanup::shutting_down()) {
            s.changed.wait(lock);
            continue;
        }
        if (Clock::now() < s.busy_until) {
            s.changed.wait_until(lock, s.busy_until);
            continue;
        }
        std::vector<Runtime> extra;
        while (s.spares.size() > 1) {
            extra.push_back(std::move(s.spares.back()));
            s.spares.pop_back();
        }
        lock.unlock();
        for (auto& rt : extra) end_runtime(rt.child);
        lock.lock();
    }
}

void prepare(const NodePaths& paths, bool renew) {
    if (exit_cleanup::shutting_down()) return;
    auto& s = slot();
    std::lock_guard lock(s.mu);
    const std::size_t wanted = renew && Clock::now() < s.busy_until ? kBusySpares : 1;
    while (s.spares.size() < wanted) {
        auto rt = start_runtime(paths);
        if (!rt) return;  // the next run starts its own and says why
        // The exit cleanup may have begun while it started.
        if (exit_cleanup::shutting_down()) {
            end_runtime(rt->child);
            return;
        }
        rt->renew = renew;
        s.spares.push_back(std::move(*rt));
    }
    if (s.spares.size() > 1 && !s.trimmer) {
        s.trimmer = true;
        std::thread(trim_when_quiet).detach();
    }
    s.changed.notify_all();
}

}  // namespace

void prepare_spare_runtime(const NodePaths& paths) {
    prepare(paths, true);
}

void prepare_startup_spare_runtime(const NodePaths& paths) {
    prepare(paths, false);
}

void prepare_spare_for_reads() {
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        // The start-up is over once its first run took the window's spare
        // and two seconds have passed.
        const bool startup = s.startup_until == Clock::time_point{} || Clock::now() < s.startup_until;
        if (startup || !s.spares.empty() || s.preparing || exit_cleanup::shutting_down()) return;
        s.preparing = true;
    }
    std::thread([] {
        if (auto paths = bundled_node_paths()) prepare(*paths, true);
        auto& s = slot();
        std::lock_guard lock(s.mu);
        s.preparing = false;
    }).detach();
}

void drop_spare_runtime() {
    std::deque<Runtime> spares;
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        spares.swap(s.spares);
        s.last_run.reset();
        s.busy_until = {};
        s.startup_until = {};
        s.changed.notify_all();
    }
    for (auto& rt : spares) end_runtime(rt.child);
}

std::optional<std::uint32_t> spare_runtime_pid() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    if (s.spares.empty()) return std::nullopt;
    return s.spares.front().child.pid();
}

void set_spare_timing_for_tests(std::chrono::milliseconds close_together,
                                std::chrono::milliseconds quiet_spell) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.timing = {close_together, quiet_spell};
}

std::vector<std::uint32_t> spare_runtime_pids() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    std::vector<std::uint32_t> out;
    for (const auto& rt : s.spares) out.push_back(rt.child.pid());
    return out;
}

}  // namespace qv::backend
