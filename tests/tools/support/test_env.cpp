/*
 * Gives tests private folders, temporary environment changes and a way to run programs through the
 * shell with their output captured. run_program is the base: run_in_session wraps a command in a
 * session bus and calls it, and fetch_text calls it with a Node one-liner. Output travels through
 * files in a folder from make_temp_dir, read back with read_file before the folder is removed.
 * TempHome relies on ScopedEnv to restore the variables it changes.
 */
#include "tools/support/test_env.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio.hpp>

#include "platform/env.hpp"

namespace qv::testing {
namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = fs::temp_directory_path() /
                 (prefix + std::to_string(rd()) + "-" + std::to_string(counter++));
        std::error_code ec;
        // create_directory returns false for a name already taken, so the folder returned is
        // always one made here; otherwise another name is tried, up to 100 times.
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

ScopedEnv::ScopedEnv(std::initializer_list<Vars::value_type> vars) {
    for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) set(name, value);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) platform::set_env(name, *value);
        else platform::unset_env(name);
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value; later ones must not overwrite it with a value set
    // here.
    if (!saved_.count(name)) saved_[name] = platform::get_env(name);
    if (value) platform::set_env(name, *value);
    else platform::unset_env(name);
}

TempHome::TempHome() : path_(make_temp_dir("qv-home-")) {
    env_.set("HOME", path_.string());
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "ProgramData"})
        env_.unset(name);
}

// The folder goes first; env_ is destroyed after this body and then restores the variables.
TempHome::~TempHome() {
    std::error_code ec;
    // A test may have taken away the owner's rights on the folder, which would block its removal.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

namespace {
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
}  // namespace

RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env) {
    auto dir = make_temp_dir("qv-run-");
    std::string cmd = "env";
    // The -u options need their own pass because env accepts options only before the NAME=value
    // words.
    for (auto& [name, value] : env) {
        if (!value) cmd += " -u " + shell_quote(name);
    }
    for (auto& [name, value] : env) {
        if (value) cmd += " " + shell_quote(name + "=" + *value);
    }
    for (auto& a : argv) cmd += " " + shell_quote(a);
    // Input from /dev/null gives a program that reads it end of file instead of a wait.
    cmd += " </dev/null >" + shell_quote((dir / "out").string()) + " 2>" + shell_quote((dir / "err").string());
    int status = std::system(cmd.c_str());
    // Status 256 gives exit code 1, a plain signal 9 gives 137, and -1 from a failed std::system
    // gives 255.
    RunResult r;
    // std::system gives a wait status; the shell reports a signal as 128+N.
    r.exit_code = (status >= 0 && (status & 0x7f) == 0) ? ((status >> 8) & 0xff) : 128 + (status & 0x7f);
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

// The session's keyring daemon can still be clearing its own folder in the
// runtime folder after the session has ended, so the removal retries until
// the folder is gone.
static void remove_after_session(const fs::path& p) {
    // Gives up quietly after 100 tries, about two seconds of pauses.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (!ec || !fs::exists(p, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RunResult run_in_session(const TempHome& home, const std::vector<std::string>& command,
                         std::map<std::string, std::optional<std::string>> env) {
    auto data = make_temp_dir("qv-keyring-");
    auto runtime = make_temp_dir("qv-runtime-");
    std::vector<std::string> argv = {"dbus-run-session", "--", "bash",
                                     std::string(QV_SOURCE_DIR) + "/scripts/run-in-session.sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    // These assignments replace the caller's values, while try_emplace below keeps a timeout the
    // caller chose.
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = data.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["DISPLAY"] = std::nullopt;
    env.try_emplace("QV_INVOKE_TIMEOUT", "60");
    auto r = run_program(argv, env);
    remove_after_session(data);
    remove_after_session(runtime);
    return r;
}

RunResult fetch_text(const std::string& url) {
    // With -e there is no script path, so the url arrives as process.argv[1].
    return run_program(
        {"node", "-e",
         "fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))", url});
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, so the port is not reserved
    // for the caller.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace qv::testing
