// Reader throughput: our strict reader against nlohmann::json::parse on the
// same 1 MiB document, both building the same generic value. After the runs
// the program prints the ratio nlohmann time / our time (1.0 or more: ours is
// at least as fast).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace {

// A settings- and reply-like document: objects with texts (some escaped,
// some non-ASCII), integers, floats, booleans, nulls and nested arrays.
const std::string& document() {
    static const std::string doc = [] {
        std::string s = "[";
        unsigned seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; s.size() < (1u << 20) - 400; ++i) {
            if (i) s += ",\n  ";
            s += "{\"id\":" + std::to_string(next() % 1000000);
            s += ",\"name\":\"item " + std::to_string(i) +
                 " caf\xC3\xA9 \\u00e9 \\\"quoted\\\" line\\nbreak\"";
            s += ",\"score\":" + std::to_string((next() % 100000) / 997.0);
            s += ",\"ratio\":-" + std::to_string(next() % 1000) + ".5e-3";
            s += ",\"active\":" + std::string(next() % 2 ? "true" : "false");
            s += ",\"parent\":null";
            s += ",\"tags\":[\"alpha\",\"beta\",\"gamma\",\"" + std::to_string(next() % 97) + "\"]";
            s += ",\"matrix\":[[1,2,3],[4,5,6]]";
            s += ",\"meta\":{\"created\":" + std::to_string(1700000000000ull + next());
            s += ",\"path\":\"/home/user/.dravik/skills/" + std::to_string(next() % 5000) +
                 "/SKILL.md\"";
            s += ",\"empty\":{},\"list\":[]}}";
        }
        s += "]";
        return s;
    }();
    return doc;
}

void BM_QvReader(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        qv::json::Json v;
        std::string e = qv::json::parse_json_into(text, v);
        if (!e.empty()) state.SkipWithError(e.c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_QvReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration next to the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Plain runs, or the mean when repetitions are asked for.
        for (const auto& r : runs) {
            if (r.error_occurred || r.iterations <= 0) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
            seconds_[r.run_name.function_name] =
                r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time_of(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double ours = reporter.time_of("BM_QvReader");
    double theirs = reporter.time_of("BM_NlohmannParse");
    if (ours > 0 && theirs > 0) {
        double mib = static_cast<double>(document().size()) / (1 << 20);
        std::printf("document: %.2f MiB\n", mib);
        std::printf(
            "qv reader: %.2f ms (%.0f MiB/s); nlohmann::json::parse: %.2f ms (%.0f MiB/s)\n",
            ours * 1e3, mib / ours, theirs * 1e3, mib / theirs);
        std::printf("ratio (nlohmann time / qv time): %.2f\n", theirs / ours);
    }
    return 0;
}
