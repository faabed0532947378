// Round trip of one backend operation three ways, with the real bundle:
//   read lane  a call on the persistent read-lane worker (also with an
//              operation that does no work, for the lane's own cost);
//   one-shot   a fresh runtime for the same operation: handed to the spare
//              started ahead (as after a pause between clicks), and with
//              no spare, the runtime started for the run, taking turns;
//   echo       a bare Node.js program that echoes JSON lines, the floor for
//              any line protocol over pipes;
//   worker     the bundle's `rpc-server` driven by hand like the echo, so
//              the lane's handling in the core shows apart from the worker.
// Every round trip's time is kept; after the run the medians are printed as
// ratios (lane/echo, one-shot/lane, one-shot with the spare/without).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/runner.hpp"
#include "backend/spare_runtime.hpp"
#include "backend/worker_lanes.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

#include "median.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_samples;  // microseconds

void record(const char* name, Clock::time_point start) {
    g_samples[name].push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
}

const std::vector<std::string> kOperation = {"list-projects"};
// Not an operation of the bundle: answered at once without touching the
// store, so what remains is the lane's own cost.
const std::vector<std::string> kNoWork = {"bench-no-such-operation"};

struct Echo {
    qv::platform::Child child;
    std::uint64_t id = 0;
    std::string operation = "list-projects";
    bool round_trip() {
        std::string line = "{\"args\":[\"" + operation + "\"],\"id\":" + std::to_string(++id) + "}\n";
        if (!child.std_in().write_all(line)) return false;
        auto reply = child.std_out().read_line();
        return reply.ok() && !reply->data.empty();
    }
};

constexpr const char* kEcho =
    "const rl=require('readline').createInterface({input:process.stdin});"
    "rl.on('line',l=>{const r=JSON.parse(l);process.stdout.write(JSON.stringify({id:r.id,result:"
    "{success:true,data:[]}})+'\\n');});";

qv::Result<Echo> start_echo() {
    qv::platform::SpawnOptions o;
    o.program = "node";
    o.args = {"-e", kEcho};
    o.env = qv::platform::current_environment();
    o.std_in = qv::platform::Stdio::pipe();
    o.std_out = qv::platform::Stdio::pipe();
    QV_TRY_ASSIGN(auto child, qv::platform::spawn(o));
    return Echo{std::move(child)};
}

// The bundle's own worker, driven by hand as the echo is: what the worker
// costs, apart from the lane's handling in the core.
qv::Result<Echo> start_bare_worker() {
    QV_TRY_ASSIGN(auto paths, qv::backend::bundled_node_paths());
    qv::platform::SpawnOptions o;
    o.program = paths.program;
    o.args = {paths.script, "rpc-server"};
    o.env = qv::platform::current_environment();
    o.std_in = qv::platform::Stdio::pipe();
    o.std_out = qv::platform::Stdio::pipe();
    QV_TRY_ASSIGN(auto child, qv::platform::spawn(o));
    Echo worker{std::move(child)};
    worker.operation = kNoWork[0];
    return worker;
}

// The three line round trips take turns, so a change in the machine's load
// touches all of them alike and the ratios hold.
void BM_LineRoundTrips(benchmark::State& state) {
    auto echo = start_echo();
    auto bare = start_bare_worker();
    if (!echo || !bare) {
        state.SkipWithError(!echo ? echo.error().c_str() : bare.error().c_str());
        return;
    }
    auto lane = [](const std::vector<std::string>& op, const char* name) {
        auto start = Clock::now();
        auto r = qv::backend::call_node_api_worker(qv::backend::LaneId::Read, op);
        record(name, start);
        return r.ok();
    };
    bool ok = echo->round_trip() && bare->round_trip() && lane(kOperation, "warm") && lane(kNoWork, "warm");
    for (auto _ : state) {
        auto start = Clock::now();
        ok = echo->round_trip() && ok;
        record("echo", start);
        start = Clock::now();
        ok = bare->round_trip() && ok;
        record("worker-bare", start);
        ok = lane(kNoWork, "lane-no-work") && ok;
        ok = lane(kOperation, "lane") && ok;
    }
    if (!ok) state.SkipWithError("a round trip failed");
    for (auto* c : {&echo->child, &bare->child}) {
        c->std_in().close();
        (void)c->wait();
    }
}
BENCHMARK(BM_LineRoundTrips)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_OneShot(benchmark::State& state) {
    bool spare = false;
    for (auto _ : state) {
        spare = !spare;
        if (spare) {
            // The spare the last run left has started meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        } else {
            qv::backend::drop_spare_runtime();
        }
        auto start = Clock::now();
        auto r = qv::backend::run_node_api(kOperation);
        record(spare ? "oneshot" : "oneshot-cold", start);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_OneShot)->Iterations(40)->Unit(benchmark::kMillisecond);

using qv::bench::median;

// A developer tree pointing at the real bundle, and a data folder of its own.
struct Setup {
    fs::path root = fs::temp_directory_path() /
                    ("qv-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
    Setup() {
        fs::create_directories(root / "dist");
        fs::create_directories(root / "home");
        fs::create_directory_symlink((std::string(QV_SOURCE_DIR) + "/bundle"), root / "dist" / "bundle");
        fs::current_path(root);
        qv::platform::set_env("DRAVIK_DEV", "1");
        qv::platform::set_env("HOME", (root / "home").string());
        for (int i = 0; i < 5; ++i)
            (void)qv::backend::run_node_api({"create-project", "Project " + std::to_string(i)});
    }
    ~Setup() {
        std::error_code ec;
        fs::current_path("/", ec);
        fs::remove_all(root, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    qv::platform::ignore_sigpipe();
    Setup setup;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double lane = median(g_samples["lane"]);
    const double oneshot = median(g_samples["oneshot"]);
    const double cold = median(g_samples["oneshot-cold"]);
    const double no_work = median(g_samples["lane-no-work"]);
    const double echo = median(g_samples["echo"]);
    const double bare = median(g_samples["worker-bare"]);
    std::printf(
        "median round trip of %s: read lane %.0f us, one-shot %.0f us (without the spare %.0f us); "
        "read lane, no work %.0f us; bare node echo %.0f us\n",
        kOperation[0].c_str(), lane, oneshot, cold, no_work, echo);
    std::printf("ratio read lane / bare echo: %.2f (goal: 2.0 or less)\n",
                echo > 0 ? lane / echo : 0);
    std::printf("ratio read lane, no work / bare echo: %.2f\n", echo > 0 ? no_work / echo : 0);
    std::printf("the worker alone, no work, driven by hand: %.0f us, %.2f the echo; the lane's own handling "
                "in the core: %.0f us, read lane, no work / the worker alone %.2f\n",
                bare, echo > 0 ? bare / echo : 0, no_work - bare, bare > 0 ? no_work / bare : 0);
    std::printf("ratio one-shot / read lane: %.1f\n", lane > 0 ? oneshot / lane : 0);
    std::printf("ratio one-shot with the spare / without: %.2f\n", cold > 0 ? oneshot / cold : 0);
    qv::backend::drop_spare_runtime();
    (void)qv::backend::stop_idle_node_api_worker(
        qv::backend::node_api_lane(qv::backend::LaneId::Read));
    return 0;
}
