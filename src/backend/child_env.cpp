#include "backend/child_env.hpp"

#include <array>
#include <mutex>

#include "backend/runtime_paths.hpp"

namespace qv::backend {
namespace {

void bundled_python_step(platform::EnvList& env, ChildKind kind) {
    if (kind == ChildKind::Helper) return;
    if (auto python = bundled_python_path()) platform::env_set(env, "BUNDLED_PYTHON", *python);
}

struct Steps {
    std::mutex mu;
    std::array<EnvStepFn, kEnvStepCount> fns;
    Steps() { fns[static_cast<int>(EnvStep::BundledPython)] = bundled_python_step; }
};

Steps& steps() {
    static Steps s;
    return s;
}

}  // namespace

void set_env_step(EnvStep step, EnvStepFn fn) {
    auto& s = steps();
    std::lock_guard lock(s.mu);
    s.fns[static_cast<int>(step)] = std::move(fn);
}

platform::EnvList child_environment(ChildKind kind) {
    platform::EnvList env = platform::current_environment();
    if (kind == ChildKind::Helper) return env;
    std::array<EnvStepFn, kEnvStepCount> fns;
    {
        auto& s = steps();
        std::lock_guard lock(s.mu);
        fns = s.fns;
    }
    // Outside the lock: steps read the credential store and settings files.
    for (auto& fn : fns)
        if (fn) fn(env, kind);
    return env;
}

}  // namespace qv::backend
