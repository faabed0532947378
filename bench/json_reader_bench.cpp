// Reader throughput: our strict reader against nlohmann::json::parse on the
// same 1 MiB document, both building the same generic value. After the runs
// the two are timed interleaved over paired rounds, and the program prints
// the median of the rounds' ratios nlohmann time / our time (1.0 or more:
// ours is at least as fast), reading only; freeing the values, which costs
// both the same, is reported apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

#include "median.hpp"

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

// One round: a few parses with each reader, one right after the other, the
// order swapped every round so neither always runs on a warmer cache. Only
// the reading is timed; freeing the values (the same work for both, as both
// build the same value type) is timed apart.
struct Round {
    double ours = 0, theirs = 0, ours_free = 0, theirs_free = 0;
};

Round paired_round(const std::string& text, bool ours_first) {
    using Clock = std::chrono::steady_clock;
    constexpr int kParses = 3;
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    Round round;
    auto time_ours = [&] {
        for (int i = 0; i < kParses; ++i) {
            auto v = std::make_unique<qv::json::Json>();
            auto start = Clock::now();
            std::string e = qv::json::parse_json_into(text, *v);
            auto read = Clock::now();
            benchmark::DoNotOptimize(e);
            benchmark::DoNotOptimize(*v);
            v.reset();
            round.ours += seconds(start, read);
            round.ours_free += seconds(read, Clock::now());
        }
    };
    auto time_theirs = [&] {
        for (int i = 0; i < kParses; ++i) {
            auto start = Clock::now();
            auto v = std::make_unique<nlohmann::json>(nlohmann::json::parse(text));
            auto read = Clock::now();
            benchmark::DoNotOptimize(*v);
            v.reset();
            round.theirs += seconds(start, read);
            round.theirs_free += seconds(read, Clock::now());
        }
    };
    if (ours_first) {
        time_ours();
        time_theirs();
    } else {
        time_theirs();
        time_ours();
    }
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The verdict comes from paired rounds, so one noisy stretch of a busy
    // machine moves one ratio, not the result.
    constexpr int kRounds = 21;
    const std::string& text = document();
    qv::json::Json check;
    if (std::string e = qv::json::parse_json_into(text, check); !e.empty()) {
        std::fprintf(stderr, "the document does not read: %s\n", e.c_str());
        return 1;
    }
    std::vector<double> ratios, with_free, ours_ms, theirs_ms, free_ms;
    for (int r = 0; r < kRounds; ++r) {
        Round round = paired_round(text, r % 2 == 0);
        ratios.push_back(round.theirs / round.ours);
        with_free.push_back((round.theirs + round.theirs_free) / (round.ours + round.ours_free));
        ours_ms.push_back(round.ours * 1e3 / 3);
        theirs_ms.push_back(round.theirs * 1e3 / 3);
        free_ms.push_back((round.ours_free + round.theirs_free) * 1e3 / 6);
    }
    using qv::bench::median;
    std::printf("document: %.2f MiB\n", static_cast<double>(text.size()) / (1 << 20));
    std::printf(
        "paired rounds: %d; median read: qv %.2f ms, nlohmann::json::parse %.2f ms; "
        "freeing a value: %.2f ms\n",
        kRounds, median(ours_ms), median(theirs_ms), median(free_ms));
    std::printf("with the freeing counted: median ratio %.2f\n", median(with_free));
    std::printf("ratio (nlohmann time / qv time), reading only: min %.2f, median %.2f, max %.2f\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
