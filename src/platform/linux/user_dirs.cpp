/*
 * Finds the user's standard directories from environment variables, the account database and the
 * desktop's user-dirs.dirs file. Apart from program_data_dir, the lookups start from profile_dir
 * or fall back on it, so a missing home can leave them without a result. The paths are only put
 * together here: none is created or checked for existence.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/env.hpp"

namespace qv::platform {
namespace {
std::optional<std::filesystem::path> env_dir(const char* name) {
    auto v = get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
}
}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    // An empty HOME counts as unset; the account entry of the real user id is asked next.
    if (auto home = get_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest. The strings in pw point into buf, so the
    // path is copied out before buf goes.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
        out->pw_dir[0] != '\0') {
        return std::filesystem::path(out->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
    auto home = profile_dir();
    if (!home) return std::nullopt;
    return *home / ".dravik";
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    if (auto d = env_dir("APPDATA")) return d;
    if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
    if (auto home = profile_dir()) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto d = env_dir("LOCALAPPDATA")) return d;
    if (auto d = env_dir("XDG_DATA_HOME")) return d;
    if (auto home = profile_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> program_data_dir() { return env_dir("ProgramData"); }

std::optional<std::filesystem::path> user_dir(const std::string& key, const std::string& fallback) {
    namespace fs = std::filesystem;
    const auto home = profile_dir();
    if (!home) return std::nullopt;
    fs::path config = *home / ".config";
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) config = *xdg;
    std::ifstream in(config / "user-dirs.dirs");
    const std::string prefix = key + "=\"";
    for (std::string line; std::getline(in, line);) {
        // The size test keeps the opening quote from also counting as the closing one, as in a
        // line cut off after KEY=".
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // "$HOME/Docs" leaves "/Docs", and relative_path drops its slash; joining an absolute path
        // would replace the home instead of extending it.
        if (value.rfind("$HOME", 0) == 0) return *home / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return *home / fallback;
}

std::optional<std::filesystem::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

std::optional<std::filesystem::path> downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

}  // namespace qv::platform
