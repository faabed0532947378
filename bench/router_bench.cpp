// Cost of routing one synchronous command with a small argument object:
// lookup among the whole table, argument decoding, the body and the reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/router.hpp"

namespace {

qv::router::CommandTable make_table() {
    using namespace qv::router;
    CommandTable t;
    // A table as large as the page's vocabulary, with the target near the end.
    for (int i = 0; i < 450; ++i) {
        t.add("filler_command_" + std::to_string(i), Kind::Sync,
              [](Invocation&) -> qv::Result<Json> { return Json(); });
    }
    t.add("list_topics", Kind::Sync, [](Invocation& inv) -> qv::Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        return Json(project_id.size());
    });
    return t;
}

void BM_RouteSyncCommand(benchmark::State& state) {
    auto table = make_table();
    const nlohmann::json args = {{"projectId", "proj_1712345678901"}};
    size_t replies = 0;
    for (auto _ : state) {
        qv::router::CommandCall call;
        call.name = "list_topics";
        call.args = args;
        call.reply = [&](bool, nlohmann::json v) { replies += v.get<size_t>(); };
        benchmark::DoNotOptimize(qv::router::route_command(table, nullptr, std::move(call)));
    }
    benchmark::DoNotOptimize(replies);
}
BENCHMARK(BM_RouteSyncCommand)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
