// Page -> core -> page round trip in a real window: window.__QV__.invoke of
// a trivial command through the webview shell and the router, until the
// page's promise resolves. The page times batches of calls itself; each
// benchmark iteration is one batch, reported per call as manual time (the
// iteration count is fixed: a batch takes 100 times what it reports).
//
// Needs a display: xvfb-run -a build/<dir>/bench/qv_bench_page_roundtrip
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/command.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/app_shell.hpp"

namespace {

using qv::router::Json;

// The page loops this many times and BM_PageRoundTrip divides by the same number, so the batch
// size sent to the page and the divisor must stay one constant.
constexpr int kBatch = 100;

// Calls are awaited one after another, so only one is in flight at a time. The elapsed time is
// taken before bench_report is sent, which keeps the report out of the measurement. bench_ready
// comes last because the benchmarks start on it and need window.__bench to be defined by then.
const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title><script>
window.__bench = async (name, count) => {
  const args = { value: { id: 42, text: 'hello' } };
  const started = performance.now();
  for (let i = 0; i < count; i++) await window.__QV__.invoke(name, args);
  const ms = performance.now() - started;
  await window.__QV__.invoke('bench_report', { ms });
};
window.__QV__.invoke('bench_ready', {});
</script>)HTML";

// Built once, on first use, and shared by all later dispatches. Both commands use the same echo
// body, so a difference between their results comes from how the two kinds are dispatched.
const qv::router::CommandTable& bench_table() {
    static const qv::router::CommandTable table = [] {
        qv::router::CommandTable t;
        auto echo = [](qv::router::Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto value, inv.arg<Json>("value"));
            return value;
        };
        t.add("bench_echo", qv::router::Kind::Sync, echo);
        t.add("bench_echo_async", qv::router::Kind::Async, echo);
        return t;
    }();
    return table;
}

struct Bench {
    std::unique_ptr<qv::platform::Shell> shell = qv::platform::make_webview_shell();
    // Guards batch, which run_batch replaces on the benchmark thread and the bench_report handler
    // fulfils.
    std::mutex mu;
    // A promise can be fulfilled only once, so each batch gets a new one.
    std::promise<double> batch;  // milliseconds of the current batch
};
// Points at the Bench on main's stack. It is set before the shell runs, and so before any
// benchmark can call run_batch.
Bench* g_bench = nullptr;

double run_batch(const std::string& name) {
    auto& b = *g_bench;
    std::future<double> done;
    {
        // The new promise and its future are in place before the script is posted, so the report
        // of this batch cannot land on the previous promise.
        std::lock_guard lock(b.mu);
        b.batch = std::promise<double>();
        done = b.batch.get_future();
    }
    // For the synchronous command this gives window.__bench('bench_echo', 100). The name goes in
    // unescaped, so it must hold no quote or backslash.
    const std::string script = "window.__bench('" + name + "', " + std::to_string(kBatch) + ")";
    // The benchmarks run on their own thread, so the script is handed to the main thread for
    // evaluation.
    b.shell->post_main([script] { (void)g_bench->shell->eval_script("main", script); });
    // The wait happens after the lock is released: the bench_report handler takes the same mutex
    // to fulfil the promise, and holding it here would deadlock.
    return done.get();
}

void BM_PageRoundTrip(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const double ms = run_batch(command);
        // SetIterationTime takes seconds. A batch of 5 ms becomes 5 / 1000 / 100 = 0.00005 s,
        // reported as 50 microseconds per call.
        state.SetIterationTime(ms / 1000.0 / kBatch);
    }
    state.SetLabel("per call, batches of " + std::to_string(kBatch));
}

// Each repetition runs 30 batches of 100 calls, so seven repetitions make 21,000 calls, of which
// only the aggregates are printed.
BENCHMARK_CAPTURE(BM_PageRoundTrip, sync_command, std::string("bench_echo"))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_PageRoundTrip, async_command, std::string("bench_echo_async"))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // An unset and an empty DISPLAY are treated alike, and both end the program before the shell
    // is created.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "page round trip: needs a display (run under xvfb-run -a)\n");
        return 1;
    }

    Bench bench;
    g_bench = &bench;
    qv::platform::WindowSpec main;
    main.label = "main";
    main.title = "page round trip";
    main.page = "index.html";
    main.width = 800;
    main.height = 600;
    main.ipc = true;

    qv::platform::ShellHandlers h;
    h.assets = [](std::string_view path) -> std::optional<qv::platform::AssetResponse> {
        // The page is the only asset; a request for another path gets no response.
        if (path != "/index.html") return std::nullopt;
        return qv::platform::AssetResponse{kPage, "text/html; charset=utf-8"};
    };
    h.ipc = [&bench](qv::platform::IpcCall call) {
        if (call.name == "bench_ready") {
            call.reply(true, "null");
            // The benchmarks wait on the page, so they run off the main thread.
            std::thread([&bench] {
                benchmark::RunSpecifiedBenchmarks();
                // Runs after the last benchmark and asks the shell to end, so that run below can
                // return.
                bench.shell->request_exit(0);
            }).detach();
            return true;
        }
        if (call.name == "bench_report") {
            // With exceptions turned off, a malformed body gives a discarded value. That is not an
            // object, so the batch counts as 0 ms and run_batch is still released from its wait.
            const Json body = Json::parse(call.body, nullptr, false);
            call.reply(true, "null");
            std::lock_guard lock(bench.mu);
            bench.batch.set_value(body.is_object() ? body.value("ms", 0.0) : 0.0);
            return true;
        }
        qv::router::CommandCall c;
        c.name = std::move(call.name);
        c.window = std::move(call.window_label);
        c.args = Json::parse(call.body, nullptr, false);
        // Arguments that do not parse are passed on as JSON null instead of as a discarded value.
        if (c.args.is_discarded()) c.args = Json();
        c.reply = [reply = std::move(call.reply)](bool ok, qv::router::Answer value) {
            reply(ok, value.write());
        };
        // Names other than the two control commands go through the router, which is the path being
        // measured.
        return qv::router::trace_command_dispatch(bench_table(), nullptr, std::move(c));
    };
    const int code = bench.shell->run({main}, std::move(h));
    benchmark::Shutdown();
    qv::runtime::shutdown();
    std::fflush(stdout);
    // _Exit skips static destructors and does not flush stdio, hence the explicit flush just
    // before it.
    std::_Exit(code);
}
