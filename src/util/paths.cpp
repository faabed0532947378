#include "util/paths.hpp"

#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace qv::paths {
namespace {
std::optional<std::filesystem::path> env_dir(const char* name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
}
}  // namespace

std::optional<std::filesystem::path> home_dir() { return platform::profile_dir(); }

std::optional<std::filesystem::path> data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".dravik";
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    if (auto d = env_dir("APPDATA")) return d;
    if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto d = env_dir("LOCALAPPDATA")) return d;
    if (auto d = env_dir("XDG_DATA_HOME")) return d;
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> program_data_dir() { return env_dir("ProgramData"); }

}  // namespace qv::paths
