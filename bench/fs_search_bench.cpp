// The file search against fdfind on one generated tree of about 100,000
// entries, both with the same rules: links followed, ignore files not read,
// case-insensitive fixed-string match on the name, hidden entries and the
// ten tool folders left out, at most 200 results.
//   rare    a query that matches one file, so the whole tree is walked;
//   common  a query every file matches, so the walk stops at 200.
// Runs take turns, warm cache; after the run the medians are printed as
// ratios (ours / fd), for fd with its default threads and with -j 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files/file_search.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

#include "median.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_samples;  // milliseconds

const char* const kSkipped[] = {"node_modules", ".git",          "target", "dist",
                                "dist-ui",      "build",         ".venv",  "__pycache__",
                                "bundled-node", "skills-bundled"};

struct Query {
    const char* label;
    const char* text;
};
const Query kQueries[] = {{"rare", "zq-rare-needle"}, {"common", "file"}};

// 10 x 10 x 10 folders of 96 files each, a link back to the top in every
// second-level folder, and skipped and hidden folders holding files too.
struct Tree {
    fs::path root = fs::temp_directory_path() /
                    ("qv-bench-search-" + std::to_string(Clock::now().time_since_epoch().count()));
    size_t entries = 0;
    Tree() {
        auto touch = [&](const fs::path& p) {
            std::ofstream(p).put('x');
            ++entries;
        };
        for (int a = 0; a < 10; ++a) {
            for (int b = 0; b < 10; ++b) {
                const fs::path mid =
                    root / ("Area-" + std::to_string(a)) / ("Group-" + std::to_string(b));
                for (int c = 0; c < 10; ++c) {
                    const fs::path leaf = mid / ("part-" + std::to_string(c));
                    fs::create_directories(leaf);
                    entries += 1;
                    for (int f = 0; f < 96; ++f)
                        touch(leaf / ("File-" + std::to_string(f) + "-" +
                                      std::to_string(a * 100 + b * 10 + c) + ".TXT"));
                }
                if (b % 2 == 0) {
                    fs::create_directory_symlink(root, mid / "to-top");
                    ++entries;
                }
                entries += 1;
            }
            // What both walkers must leave out.
            const fs::path skip = root / ("Area-" + std::to_string(a)) / kSkipped[a];
            fs::create_directories(skip / "inner");
            for (int f = 0; f < 100; ++f)
                touch(skip / "inner" / ("file-skipped-" + std::to_string(f)));
            entries += 3;
        }
        touch(root / "Area-7" / "Group-3" / "part-5" / "old-ZQ-RARE-NEEDLE.md");
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Tree* g_tree = nullptr;

std::vector<std::string> fd_args(const char* query, bool one_thread) {
    std::vector<std::string> args = {"-L", "--no-ignore", "-i", "-F", "--max-results", "200"};
    for (const char* s : kSkipped) {
        args.push_back("-E");
        args.push_back(s);
    }
    if (one_thread) args.insert(args.end(), {"-j", "1"});
    args.push_back(query);
    args.push_back(g_tree->root.string());
    return args;
}

// fd's whole run, its output read to the end. fd reports the link loops it
// skips on standard error and may then end with a failure status, so only
// its output counts.
double run_fd(const char* query, bool one_thread, size_t& lines) {
    qv::platform::SpawnOptions o;
    o.program = "fdfind";
    o.args = fd_args(query, one_thread);
    o.env = qv::platform::current_environment();
    o.std_out = qv::platform::Stdio::pipe();
    auto start = Clock::now();
    auto child = qv::platform::spawn(o);
    if (!child) return -1;
    auto out = child->std_out().read_all();
    auto status = child->wait();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!out || !status) return -1;
    lines = 0;
    for (char c : out->data) lines += c == '\n';
    return ms;
}

void BM_SearchAgainstFd(benchmark::State& state) {
    const Query& q = kQueries[state.range(0)];
    const std::string label = q.label;
    size_t ours = 0, fd_lines = 0, fd1_lines = 0;
    // Warm the cache for every walker first.
    ours = qv::files::search(g_tree->root.string(), q.text).size();
    if (run_fd(q.text, false, fd_lines) < 0 || fd_lines == 0) {
        state.SkipWithError("fdfind did not run (is fd-find installed?)");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        auto hits = qv::files::search(g_tree->root.string(), q.text);
        g_samples[label + " ours"].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ours = hits.size();
        g_samples[label + " fd"].push_back(run_fd(q.text, false, fd_lines));
        g_samples[label + " fd -j 1"].push_back(run_fd(q.text, true, fd1_lines));
    }
    state.counters["ours_hits"] = static_cast<double>(ours);
    state.counters["fd_hits"] = static_cast<double>(fd_lines);
    state.counters["fd_j1_hits"] = static_cast<double>(fd1_lines);
}
BENCHMARK(BM_SearchAgainstFd)->Arg(0)->Arg(1)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qv::platform::ignore_sigpipe();
    Tree tree;
    g_tree = &tree;
    std::printf("tree: %zu entries below %s\n", tree.entries, tree.root.string().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using qv::bench::median;
    for (const Query& q : kQueries) {
        const std::string l = q.label;
        const double ours = median(g_samples[l + " ours"]);
        const double fd = median(g_samples[l + " fd"]);
        const double fd1 = median(g_samples[l + " fd -j 1"]);
        std::printf("%-6s median: ours %.2f ms, fd %.2f ms, fd -j 1 %.2f ms\n", q.label, ours, fd,
                    fd1);
        std::printf("%-6s ratio ours / fd: %.3f, ours / fd -j 1: %.3f (goal: 1.0 or less)\n",
                    q.label, fd > 0 ? ours / fd : 0, fd1 > 0 ? ours / fd1 : 0);
    }
    return 0;
}
