#include "memory_engine/engine.hpp"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/tracked_children.hpp"
#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "memory_engine/model_path.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/user_dirs.hpp"

namespace qv::memory_engine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kInstallMarker = ".dravik-install-complete";

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
}  // namespace

Result<fs::path> ollama_home_dir() {
    auto data = platform::data_dir();
    if (!data) return memory_error("install", "home_unavailable", msg::kHomeUnavailable);
    return *data / "ollama";
}

std::vector<fs::path> ollama_candidates() {
    std::vector<fs::path> out;
    if (auto home = ollama_home_dir()) {
        const fs::path current = *home / "current";
        std::error_code ec;
        if (fs::exists(current / kInstallMarker, ec)) out.push_back(current / kExecutable);
        out.push_back(*home / kExecutable);
    }
    out.emplace_back(fs::path("/usr/local/bin") / kExecutable);
    out.emplace_back(fs::path("/usr/bin") / kExecutable);
    if (auto path = platform::get_env("PATH")) {
        // Empty entries would mean the current folder; they are skipped, as
        // the process launcher does.
        std::string_view rest = *path;
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) out.push_back(fs::path(dir) / kExecutable);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return out;
}

bool ollama_binary_runs(const fs::path& path, std::chrono::milliseconds limit) {
    if (!is_plain_file(path)) return false;
    platform::SpawnOptions o;
    o.program = path;
    o.args = {"--version"};
    o.env = platform::current_environment();
    auto child = platform::spawn(o);
    if (!child) return false;
    const auto deadline = platform::deadline_after(limit);
    while (true) {
        auto status = child->try_wait();
        if (!status) break;
        if (*status) return (*status)->success();
        if (platform::Clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    // Hung or unreadable: end it so no --version run stays behind.
    (void)child->kill();
    (void)child->wait();
    return false;
}

std::optional<fs::path> find_ollama_executable() {
    for (const auto& candidate : ollama_candidates()) {
        if (ollama_binary_runs(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

// The started server while we wait for it: tracked, so an exit of ours in the
// meantime ends it, and ended ourselves when it never becomes ready, so a
// later start does not find a second, stuck server holding the port.
class StartingServer {
  public:
    explicit StartingServer(platform::Child child) : child_(std::move(child)) {
        backend::track_child_process(child_.pid());
    }
    ~StartingServer() {
        if (!released_) {
            (void)platform::kill_process_tree(child_.pid(), 2s);
            (void)child_.kill_group();
            (void)child_.wait();
        }
        backend::untrack_child_process(child_.pid());
    }
    StartingServer(const StartingServer&) = delete;
    StartingServer& operator=(const StartingServer&) = delete;

    platform::Child& child() { return child_; }
    // Ready: it serves on after we are gone.
    void release() { released_ = true; }
    // It ended on its own; nothing is left to stop.
    void ended() { released_ = true; }

  private:
    platform::Child child_;
    bool released_ = false;
};

Result<std::string> start_locked(const EngineStartOptions& options) {
    if (probe_ollama_api()) return std::string("already_running");

    auto exe = find_ollama_executable();
    if (!exe) return memory_error("service", "not_installed", msg::kNotInstalled);

    QV_TRY_ASSIGN(fs::path home, ollama_home_dir());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return memory_error("service", "log_unwritable", msg::kLogFolder);

    // Opened once here so a log we cannot write is reported as such; the
    // server then gets its own appending descriptors for both streams.
    const fs::path log = home / "server.log";
    if (std::FILE* f = std::fopen(log.string().c_str(), "a")) {
        std::fclose(f);
    } else {
        return memory_error("service", "log_unwritable", msg::kLogFile);
    }

    platform::SpawnOptions o;
    o.program = *exe;
    o.args = {"serve"};
    o.env = platform::current_environment();
    platform::env_set(o.env, "OLLAMA_HOST", ollama_host());
    QV_TRY_ASSIGN(auto folder, read_model_path_setting(home));
    if (folder) platform::env_set(o.env, "OLLAMA_MODELS", *folder);
    o.std_out = platform::Stdio::file(log, platform::Stdio::FileMode::append);
    o.std_err = platform::Stdio::file(log, platform::Stdio::FileMode::append);
    o.new_session = true;

    const auto deadline = platform::deadline_after(options.readiness);
    auto child = platform::spawn(o);
    if (!child)
        return memory_error("service", "spawn_failed",
                            msg::spawn_failed(error_kind_word(child.error())));
    StartingServer server(std::move(*child));

    while (true) {
        if (platform::Clock::now() >= deadline)
            return memory_error("service", "startup_timeout", msg::kStartupTimeout);
        if (probe_ollama_api()) {
            server.release();
            return std::string("started");
        }
        // A failed question counts as still running.
        if (auto status = server.child().try_wait(); status && *status) {
            server.ended();
            return err(memory_error_text(
                msg::process_exited(static_cast<std::uint32_t>((*status)->code))));
        }
        std::this_thread::sleep_for(options.poll);
    }
}

}  // namespace

Result<std::string> ensure_ollama_running(const EngineStartOptions& options) {
    if (probe_ollama_api()) return std::string("already_running");
    return memory_setup_lock().run<std::string>(
        "service", msg::kSetupLockStart,
        [&]() -> Result<std::string> { return start_locked(options); });
}

}  // namespace qv::memory_engine
