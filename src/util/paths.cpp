/*
 * Works out folder locations from environment variables, with the profile folder as the fallback
 * for the per-user ones. The plain lookups only assemble a path and answer nullopt when no source
 * is set. The two private-folder functions also hand each level to platform::ensure_private_dir,
 * parent before child, and pass its error on; one prefers the runtime folder and otherwise builds
 * on the other's per-user temporary folder.
 */
#include "util/paths.hpp"
#include "util/private_dir.hpp"

#include <fstream>
#include <string>

#include "platform/env.hpp"
#include "platform/private_files.hpp"
#include "platform/user_dirs.hpp"

namespace qv::paths {
namespace {
// An empty variable counts as unset, so callers move on to their next source instead of getting an
// empty path.
std::optional<std::filesystem::path> env_dir(const char* name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
}

// The real user id, as the backend's check of the folder sees it. Read from
// /proc so this file needs no system header.
std::optional<std::string> current_uid() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // From "Uid: 1000 1001 1001 1001" this cuts 1000, since the real id comes first.
        std::size_t b = line.find_first_of("0123456789");
        if (b == std::string::npos) return std::nullopt;
        std::size_t e = line.find_first_not_of("0123456789", b);
        return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    return std::nullopt;
}

// The temporary folder by the rule the backend uses for it.
std::filesystem::path temp_root() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        auto v = platform::get_env(name);
        if (!v || v->empty()) continue;
        // "/var/tmp//" becomes "/var/tmp", while a lone "/" stays because the loop keeps one
        // character.
        std::string dir = *v;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return "/tmp";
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

Result<std::filesystem::path> private_temp_dir() {
    auto uid = current_uid();
    if (!uid) return err("Could not tell the current user id");
    // The uid in the name keeps users who share one temporary folder from colliding.
    std::filesystem::path top = temp_root() / ("quorvel-" + *uid);
    QV_TRY(platform::ensure_private_dir(top));
    return top;
}

Result<std::filesystem::path> private_dir(std::string_view name) {
    auto runtime = platform::get_env("XDG_RUNTIME_DIR");
    std::filesystem::path top;
    if (runtime && !runtime->empty()) {
        top = std::filesystem::path(*runtime) / "quorvel";
        QV_TRY(platform::ensure_private_dir(top));
    } else {
        QV_TRY_ASSIGN(top, private_temp_dir());
    }
    // The parent is settled by now: had its check failed, the call would have returned before
    // touching the child.
    std::filesystem::path dir = top / std::string(name);
    QV_TRY(platform::ensure_private_dir(dir));
    return dir;
}

}  // namespace qv::paths
