// qv-exit-probe ORDER FAKE_BACKEND
//
// Starts one of everything an exit must end: an idle read-lane worker, a busy
// long-lane worker with a child of its own, a hanging one-shot run with a
// child, an untracked runtime process, one whose spared-looking argument does
// not match whole, and a running agent with a child; and one process it must
// spare (the connection service). Then runs one exit order (close, exit or
// dispose) and prints one JSON line with what the calls in flight answered.
// It stays up until its standard input closes, so the caller can look at
// /proc while the probe still runs.
//
// The caller provides: the private runtime at bundled-node/node beside this
// program, the fake backend as the developer tree's script (DRAVIK_DEV=1 and
// the current folder), HOME, and FAKE_PID_DIR.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backend/runner.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tracked_children.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "platform/env.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

platform::Child start_runtime(const std::string& runtime, const std::string& script,
                              const std::string& arg) {
    platform::SpawnOptions o;
    o.program = runtime;
    o.args = {script, arg};
    o.env = platform::current_environment();
    auto c = platform::spawn(o);
    if (!c) {
        std::cerr << "qv-exit-probe: " << c.error() << '\n';
        std::_Exit(3);
    }
    return std::move(c).value();
}

size_t count_started(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

json answer(const Result<std::string>& r) {
    return r.ok() ? json{{"ok", *r}} : json{{"err", r.error()}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qv-exit-probe close|exit|dispose FAKE_BACKEND\n";
        return 2;
    }
    const std::string order = argv[1];
    const std::string script = argv[2];
    platform::ignore_sigpipe();
    (void)platform::set_child_subreaper();

    auto pid_dir = platform::get_env("FAKE_PID_DIR");
    auto paths = backend::bundled_node_paths();
    if (!pid_dir || !paths) {
        std::cerr << "qv-exit-probe: no FAKE_PID_DIR or no runtime\n";
        return 3;
    }

    // What each step finds tells the order the steps ran in.
    json seen = json::object();
    exit_cleanup::set_tunnel_stopper(
        [&] { seen["tunnel_before_tracked_kill"] = !backend::tracked_child_processes().empty(); });
    exit_cleanup::set_bridge_stopper([&] {
        std::lock_guard lock(exit_cleanup::RUNNING_AGENT_PID.mu);
        seen["bridge_before_agent_kill"] = exit_cleanup::RUNNING_AGENT_PID.pid.has_value();
    });

    if (!backend::run_node_api({"agent-list"})) return 3;  // the idle read lane
    auto busy_lane = std::async(std::launch::async, [] {
        return backend::run_node_api(
            {"continuous-ops-worker-cycle", "fake:sleep-with-grandchild:600000"});
    });
    platform::set_env("FAKE_ONESHOT", "hang-with-grandchild");
    auto hanging_run =
        std::async(std::launch::async, [] { return backend::run_node_api({"social-posts-save"}); });

    // Dropped at once: nobody tracks these.
    (void)start_runtime(paths->program, script, "stray");
    (void)start_runtime(paths->program, script, "--dravik-connection-service");
    (void)start_runtime(paths->program, script, "--dravik-connection-service=1");
    platform::Child agent = start_runtime(paths->program, script, "agent");
    {
        std::lock_guard lock(exit_cleanup::RUNNING_AGENT_PID.mu);
        exit_cleanup::RUNNING_AGENT_PID.pid = agent.pid();
    }

    // rpc x2, oneshot, grandchild x3, stray, service, near-miss, agent.
    const size_t expected = 10;
    for (int i = 0; i < 3000 && count_started(*pid_dir) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (count_started(*pid_dir) < expected) {
        std::cerr << "qv-exit-probe: not everything started\n";
        return 3;
    }

    if (order == "close") {
        auto shell = platform::make_headless_shell();
        exit_cleanup::on_main_window_close_requested(*shell, "main",
                                                     platform::WindowEventKind::CloseRequested);
    } else if (order == "exit") {
        exit_cleanup::on_run_event(platform::RunEvent{platform::RunEventKind::Exit, std::nullopt});
    } else if (order == "dispose") {
        exit_cleanup::run_exit_cleanup();
    } else {
        return 2;
    }

    json out = seen;
    out["busy_lane"] = answer(busy_lane.get());
    out["hanging_run"] = answer(hanging_run.get());
    out["after"] = answer(backend::run_node_api({"agent-list"}));
    out["tracked"] = backend::tracked_child_processes().size();
    {
        std::lock_guard lock(exit_cleanup::RUNNING_AGENT_PID.mu);
        out["agent_slot_empty"] = !exit_cleanup::RUNNING_AGENT_PID.pid.has_value();
    }
    (void)agent.wait();
    std::cout << out.dump() << std::endl;

    for (int c; (c = std::getchar()) != EOF;) {
    }
    std::_Exit(0);
}
