#include "backend/spare_runtime.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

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

struct Slot {
    std::mutex mu;
    std::optional<Runtime> spare;
};

Slot& slot() {
    static Slot s;
    return s;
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
    options.std_in = platform::Stdio::pipe();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(options);
    if (!child) return err("Failed to execute node: " + child.error());
    rt.child = std::move(*child);
    track_child_process(rt.child.pid());
    return rt;
}

// The spare, when it would start exactly as a runtime started now would.
std::optional<Runtime> take_spare(const NodePaths& paths) {
    std::optional<Runtime> spare;
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        spare.swap(s.spare);
    }
    if (!spare) return std::nullopt;
    auto status = spare->child.try_wait();
    const bool usable = status && !*status && spare->paths.program == paths.program &&
                        spare->paths.script == paths.script && spare->cwd == working_folder() &&
                        spare->base == own_environment();
    if (usable) return spare;
    end_runtime(spare->child);
    return std::nullopt;
}

}  // namespace

Result<HandedRun> hand_over_one_shot(const NodePaths& paths, const platform::EnvList& env,
                                     const std::vector<std::string>& operation) {
    // A spare that died while it waited is no failure of the run: one
    // started now takes its place.
    for (int attempt = 0;; ++attempt) {
        auto spare = attempt < 2 ? take_spare(paths) : std::nullopt;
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
        if (written) return HandedRun{std::move(rt.child), rt.renew};
        end_runtime(rt.child);
        if (!was_spare) return err("Failed to execute node: " + written.error());
    }
}

namespace {

void prepare(const NodePaths& paths, bool renew) {
    if (exit_cleanup::shutting_down()) return;
    auto& s = slot();
    std::lock_guard lock(s.mu);
    if (s.spare) return;
    auto rt = start_runtime(paths);
    if (!rt) return;  // the next run starts its own and says why
    // The exit cleanup may have begun while it started.
    if (exit_cleanup::shutting_down()) {
        end_runtime(rt->child);
        return;
    }
    rt->renew = renew;
    s.spare = std::move(*rt);
}

}  // namespace

void prepare_spare_runtime(const NodePaths& paths) {
    prepare(paths, true);
}

void prepare_startup_spare_runtime(const NodePaths& paths) {
    prepare(paths, false);
}

void drop_spare_runtime() {
    std::optional<Runtime> spare;
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        spare.swap(s.spare);
    }
    if (spare) end_runtime(spare->child);
}

std::optional<std::uint32_t> spare_runtime_pid() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    if (!s.spare) return std::nullopt;
    return s.spare->child.pid();
}

}  // namespace qv::backend
