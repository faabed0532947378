/*
 * Keeps a small shell script named `ps` on disk for the wallet tool and builds the environment its
 * processes start with. The script takes the process id as its second argument, as in `ps -p
 * 4242`, and reads that process's command line from /proc. Writing compares the file with the
 * built-in text first, and a cached lookup in front of it avoids that disk read on repeated calls.
 */
#include "accounting/awal_tools.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>

#include "backend/node_helper.hpp"
#include "platform/user_dirs.hpp"
#include "util/owner_only.hpp"

namespace qv::accounting {
namespace {
// Answers "awal-cli" for a process running the wallet tool's script, else the
// process's command line; exit code 1 for a bad or unknown process id.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "case \"$2\" in ''|*[!0-9]*) exit 1;; esac\n"
    "[ -r \"/proc/$2/cmdline\" ] || exit 1\n"
    "cmd=$(tr '\\0' ' ' < \"/proc/$2/cmdline\")\n"
    "case \"$cmd\" in */node_modules/awal/dist/index.js*|*/node_modules/awal/dist/cli.js*) "
    "echo awal-cli;; *) printf '%s\\n' \"$cmd\";; esac\n";
}  // namespace

std::optional<std::filesystem::path> write_awal_process_check_script() {
    namespace fs = std::filesystem;
    auto data = platform::data_dir();
    if (!data) return std::nullopt;
    const fs::path dir = *data / "awal-tools";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    const fs::path file = dir / "ps";
    {
        // Binary mode on both the read and the write keeps the comparison byte for byte. A missing
        // file fails the stream test and falls through to the write.
        std::ifstream in(file, std::ios::binary);
        std::ostringstream current;
        if (in && (current << in.rdbuf()) && current.str() == kScript) return dir;
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << kScript;
        if (!out.flush()) return std::nullopt;
    }
    // It must stay runnable, for its owner alone.
    (void)util::make_owner_only(file, true);
    return dir;
}

std::optional<std::filesystem::path> awal_process_check_folder() {
    static std::mutex mu;
    static std::optional<std::filesystem::path> written_for;
    static std::optional<std::filesystem::path> folder;
    const auto data = platform::data_dir();
    std::lock_guard lock(mu);
    // A failed write leaves `folder` empty, so the next call tries again; a changed data folder
    // also leads to a new write.
    if (folder && written_for == data) return folder;
    folder = write_awal_process_check_script();
    written_for = data;
    return folder;
}

platform::EnvList wallet_child_environment() {
    platform::EnvList env = platform::current_environment();
    platform::env_set(env, "PATH", backend::path_with_node());
    auto home = platform::profile_dir();
    platform::env_set(env, "HOME", home ? home->string() : std::string());
    std::error_code ec;
    const std::string temp = std::filesystem::temp_directory_path(ec).string();
    // When the system temp folder cannot be determined, `ec` is set and /tmp is used for all three
    // names.
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) platform::env_set(env, name, ec ? "/tmp" : temp);
    return env;
}

}  // namespace qv::accounting
