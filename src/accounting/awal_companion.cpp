/*
 * Finds the installed companion app, tells from its lock file whether it runs, and starts it if
 * not. ensure_awal_companion is the way in: under a gate it joins the launch in progress, or
 * starts the app and posts the first poll to the timer thread. poll re-arms a timer until the lock
 * names the app or the deadline passes. finish then opens the gate and gives the one outcome to
 * everyone waiting.
 */
#include "accounting/awal_companion.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "accounting/awal_tools.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"
#include "util/text.hpp"

namespace qv::accounting {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotFound =
    "awal companion app not found. Please install the Windows-compatible release: npm install -g "
    "awal@2.0.3";
constexpr std::string_view kNotStarted = "awal companion didn't start within 30 seconds";

std::mutex g_timing_mu;
// Copied into each Launch, so a change affects later launches and not one already being polled.
CompanionTiming g_timing;

CompanionTiming timing() {
    std::lock_guard lock(g_timing_mu);
    return g_timing;
}

// The launch waits run here: one thread serves every timer, so a waiting
// launch holds no worker. Never destroyed, so exit does not wait on a timer.
asio::thread_pool& timer_pool() {
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

// The timer callbacks hold this through a shared_ptr, which keeps the timer and promise alive
// between polls even though no caller owns the launch.
struct Launch {
    CompanionApp app;
    CompanionTiming timing;
    platform::Deadline deadline;
    asio::steady_timer timer{timer_pool()};
    std::promise<Result<void>> promise;
    // Must stay below promise, because members are initialised in declaration order. Being shared,
    // it lets several callers read the same result.
    std::shared_future<Result<void>> outcome = promise.get_future().share();
};

// One launch at a time: while one runs, callers wait for its outcome.
std::mutex g_gate_mu;
// Valid only while a launch is in progress, which is how ensure_awal_companion decides between
// joining and starting one.
std::shared_future<Result<void>> g_pending;

void finish(const std::shared_ptr<Launch>& launch, Result<void> result) {
    {
        std::lock_guard lock(g_gate_mu);
        // Cleared before the result is published, so a caller woken by it that asks again makes a
        // fresh check and does not join a finished launch. Waiters hold their own copy of the
        // future and lose nothing.
        g_pending = {};
    }
    launch->promise.set_value(std::move(result));
}

void poll(const std::shared_ptr<Launch>& launch) {
    // Tested ahead of the deadline, so an app that has come up by the last poll counts as started
    // even if time has just run out.
    if (check_awal_companion_running(launch->app)) {
        // The app needs a moment after announcing itself before the tool can
        // reach it.
        launch->timer.expires_after(launch->timing.settle);
        launch->timer.async_wait([launch](const std::error_code&) { finish(launch, ok()); });
        return;
    }
    if (platform::Clock::now() >= launch->deadline) {
        finish(launch, err(std::string(kNotStarted)));
        return;
    }
    launch->timer.expires_after(launch->timing.poll);
    // The next poll is a new callback on the timer thread, not a nested call, so the stack does
    // not grow and a launch has at most one wait pending.
    launch->timer.async_wait([launch](const std::error_code&) { poll(launch); });
}

// Success means only that the process was spawned; whether the app comes up is settled by poll.
Result<void> start_app(const CompanionApp& app) {
    platform::SpawnOptions options;
    options.program = app.executable;
    options.args = {app.script.string()};
    fs::path cwd = app.script.parent_path();
    // A script path without a folder has an empty parent, which is replaced by the current
    // directory.
    options.cwd = cwd.empty() ? fs::path(".") : cwd;
    options.env = wallet_child_environment();
    platform::env_set(options.env, "STARTED_BY_CLI", "true");
    platform::env_set(options.env, "WALLET_STANDALONE", "true");
    // Its own session, not tracked: the app runs on after we exit.
    options.new_session = true;
    auto child = platform::spawn(options);
    if (!child) return err("Failed to launch awal companion: " + child.error());
    return ok();
}

}  // namespace

std::optional<CompanionApp> find_awal_companion_app() {
    auto local = platform::local_app_data_dir();
    if (!local || local->empty()) return std::nullopt;
    for (const char* name : {"awal-nodejs", "awal"}) {
        const fs::path server = *local / name / "Data" / "server";
        CompanionApp app{server / "node_modules" / "electron" / "dist" / "electron",
                         server / "bundle-electron.js"};
        std::error_code ec;
        // Both files must exist under the same folder; a partial install under awal-nodejs is
        // passed over and awal is tried next.
        if (fs::exists(app.executable, ec) && fs::exists(app.script, ec)) return app;
    }
    return std::nullopt;
}

fs::path awal_lock_file_path() {
    // An override that is set but empty is ignored.
    if (auto over = platform::get_env("QV_AWAL_LOCK_FILE"); over && !over->empty()) return *over;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "payments-mcp-ui.lock";
}

// Accepts surrounding white space and one leading plus sign: " +123\n" gives 123, while "", "+",
// "-5" and "12a" give nothing.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
    std::string_view s = text::trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next step and the
        // 64-bit product cannot overflow. 4294967296 is rejected.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool check_awal_companion_running(const CompanionApp& app) {
    std::ifstream in(awal_lock_file_path(), std::ios::binary);
    // A lock file that is missing or cannot be opened means not running.
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    auto pid = parse_lock_pid(text.str());
    // The lock sits in a folder anyone can write: an id counts only when it
    // names our own run of the app we found.
    return pid && platform::process_is_own_run_of(*pid, app.executable);
}

Result<void> ensure_awal_companion() {
    std::shared_future<Result<void>> outcome;
    {
        // Held across the running check and the spawn, so two callers arriving together cannot
        // both start the app.
        std::lock_guard lock(g_gate_mu);
        if (g_pending.valid()) {
            outcome = g_pending;
        } else {
            auto app = find_awal_companion_app();
            // This and the other early returns leave g_pending unset, so the next call starts over
            // with a new search.
            if (!app) return err(std::string(kNotFound));
            if (check_awal_companion_running(*app)) return ok();
            QV_TRY(start_app(*app));
            auto launch = std::make_shared<Launch>();
            launch->app = *app;
            launch->timing = timing();
            launch->deadline = platform::deadline_after(launch->timing.deadline);
            // finish needs the gate, which is still held here, so it cannot clear g_pending before
            // this launch is recorded.
            g_pending = launch->outcome;
            outcome = launch->outcome;
            asio::post(timer_pool(), [launch] { poll(launch); });
        }
    }
    // Waits with the gate released: finish takes that mutex before it fulfils the promise, so
    // waiting under it would deadlock.
    return outcome.get();
}

void set_companion_timing_for_tests(CompanionTiming t) {
    std::lock_guard lock(g_timing_mu);
    g_timing = t;
}

}  // namespace qv::accounting
