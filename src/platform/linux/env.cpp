/*
 * Reads, changes and copies the process environment under one lock. Values leave as copies made
 * while the lock is held, so a later set_env or unset_env cannot change what a caller already has.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace qv::platform {
namespace {
// setenv/getenv are not safe against each other; every access goes through here.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::string> environment_snapshot() {
    std::lock_guard lock(env_mutex());
    std::vector<std::string> out;
    // environ itself may be null, for example after clearenv(); the list is then empty.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace qv::platform
