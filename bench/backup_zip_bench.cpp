// The backup archive of a generated data directory (20,000 files of text and
// random bytes) against `zip -r -q` of the same tree at the same (default)
// level. Reports our time over zip's as "ratio"; the goal is at most 1.1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "backup/backup.hpp"
#include "median.hpp"

namespace {
namespace fs = std::filesystem;

// The generator's fixed seed gives the same names, sizes and bytes on every run; only the root
// folder's name differs. The caller must delete the tree.
fs::path make_tree() {
    const fs::path root = fs::temp_directory_path() / ("qv-bench-backup-" + std::to_string(std::random_device{}()));
    fs::remove_all(root);
    std::mt19937 gen(42);
    const std::string words = "the quick brown fox jumps over the lazy dog settings agent log ";
    for (int i = 0; i < 20000; ++i) {
        // 200 and 7 share no factor, so the pairs spread the files over 1,400 folders, 14 or 15 in
        // each: file 201 goes to d1/e5.
        const fs::path dir = root / ("d" + std::to_string(i % 200)) / ("e" + std::to_string(i % 7));
        fs::create_directories(dir);
        std::ofstream out(dir / ("f" + std::to_string(i) + (i % 3 ? ".txt" : ".bin")), std::ios::binary);
        // 256 to 4,351 bytes.
        const size_t size = 256 + gen() % 4096;
        std::string bytes(size, '\0');
        // Every third file is random bytes, which hardly compress. The rest step by 7 through the
        // 63-character phrase, so the position repeats every 9 bytes, shifted by up to 2, and
        // compresses well.
        for (size_t k = 0; k < size; ++k)
            bytes[k] = i % 3 ? words[(k * 7 + gen() % 3) % words.size()] : static_cast<char>(gen() & 0xFF);
        out << bytes;
    }
    return root;
}

void BM_BackupAgainstZip(benchmark::State& state) {
    const fs::path root = make_tree();
    // Both archives sit beside the tree, not in it, so neither run packs an archive.
    const fs::path ours = root.string() + "-ours.zip";
    const fs::path theirs = root.string() + "-zip.zip";
    std::vector<double> ratios;
    for (auto _ : state) {
        // zip would update an archive left by the last round instead of writing a new one. Removal
        // stays outside both timed spans.
        fs::remove(ours);
        fs::remove(theirs);
        auto t0 = std::chrono::steady_clock::now();
        auto r = qv::backup::write_backup(root, ours, std::chrono::system_clock::now());
        auto t1 = std::chrono::steady_clock::now();
        if (!r) state.SkipWithError(r.error().c_str());
        // The cd makes the entry names relative to the root. zip's time includes starting the
        // shell.
        const std::string cmd = "cd '" + root.string() + "' && zip -r -q '" + theirs.string() + "' .";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip failed");
        auto t2 = std::chrono::steady_clock::now();
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                         std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["ratio"] = qv::bench::median(ratios);
    // Sizes come from the last round's archives, so they are read before the removal below.
    state.counters["ours_bytes"] = static_cast<double>(fs::file_size(ours));
    state.counters["zip_bytes"] = static_cast<double>(fs::file_size(theirs));
    fs::remove_all(root);
    fs::remove(ours);
    fs::remove(theirs);
}
// Three rounds, so the median is the middle ratio and one slow round does not decide it.
BENCHMARK(BM_BackupAgainstZip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
