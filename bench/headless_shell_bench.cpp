// N asynchronous calls through the headless shell, one after the other, as
// qv-invoke and the headless suites make them: routed to the async pool, the
// reply wakes the shell's loop, which then goes on to the next call. The
// command itself answers at once, so what remains is the loop's own latency.
// The second argument 0 leaves out the reply's wake(): the loop then finds
// each answer only at its next look, as it did before replies woke it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/headless/headless_shell.hpp"

namespace {

void BM_AsyncCallsThroughHeadlessShell(benchmark::State& state) {
    using namespace qv::router;
    CommandTable table;
    table.add("echo_async", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
        QV_TRY_ASSIGN(auto n, inv.arg<int>("n"));
        return Json(n);
    });
    qv::platform::HeadlessShell shell;
    qv::app::App app(shell);
    const int calls = static_cast<int>(state.range(0));
    const bool wake = state.range(1) != 0;
    long answered = 0;
    for (auto _ : state) {
        for (int i = 0; i < calls; ++i) {
            std::mutex mu;
            std::optional<bool> ok;
            CommandCall call;
            call.name = "echo_async";
            call.args = {{"n", i}};
            call.reply = [&](bool good, Answer) {
                {
                    std::lock_guard lock(mu);
                    ok = good;
                }
                if (wake) shell.wake();
            };
            route_command(table, &app, std::move(call));
            bool done = shell.run_until(
                [&] {
                    std::lock_guard lock(mu);
                    return ok.has_value();
                },
                std::chrono::seconds(30));
            if (!done) {
                state.SkipWithError("a call did not answer");
                return;
            }
            ++answered;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncCallsThroughHeadlessShell)
    ->ArgNames({"calls", "wake"})
    ->Args({100, 1})
    ->Args({100, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::runtime::shutdown();
    return 0;
}
