// Real-time factor of run_speech_recognizer on the generated model and a 10 s
// clip, against whisper.cpp's own whisper-cli from the same source tree on the
// same model and clip (greedy, one candidate, the same thread count). Both
// sides count loading the model and transcribing; whisper-cli's side is the
// "total time" it reports itself, so process start-up is left out. Prints the
// ratio of the medians at the end (goal: at most 1.1).
//
//   build/release/bench/qv_bench_speech_recognizer
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.hpp"
#include "tools/support/speech_model.hpp"
#include "tools/support/test_env.hpp"
#include "voice/dictation.hpp"
#include "voice/recognizer.hpp"

namespace {

namespace fs = std::filesystem;
// Divisor of both real-time factors: a median run of 0.5 s gives 0.05, and a value below 1 is
// faster than real time.
constexpr double kClipSeconds = 10.0;

// Holds the inputs both benchmarks share and the seconds each side took, which main needs for the
// ratio. Members are initialised in declaration order, so dir must stay ahead of model and wav,
// which are built from it.
struct Fixture {
    fs::path dir = qv::testing::make_temp_dir("qv-speech-bench-");
    fs::path model = dir / "model.bin";
    fs::path wav = dir / "clip.wav";
    std::string pcm = qv::testing::noise_pcm16(kClipSeconds);
    std::vector<double> ours, theirs;

    Fixture() {
        qv::testing::write_speech_model(model);
        // The stream is local to the constructor, so the clip is flushed and closed before
        // whisper-cli opens it. The integers are written in host byte order, which matches WAV on
        // little-endian machines.
        std::ofstream out(wav, std::ios::binary);
        auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and
        // 8 for the data header make 36, plus the samples. With 320,000 bytes of samples the field
        // holds 320,036.
        u32(static_cast<std::uint32_t>(36 + pcm.size()));
        out.write("WAVEfmt ", 8);
        // A 16-byte format chunk follows: PCM, one channel, 16,000 samples a second, 16,000 * 2 =
        // 32,000 bytes a second, 2 bytes per frame, 16 bits per sample.
        u32(16);
        u16(1);
        u16(1);
        u32(16000);
        u32(32000);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(static_cast<std::uint32_t>(pcm.size()));
        out.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call and kept until exit, so both benchmarks see the same model and clip,
    // and main can still read the timings.
    static Fixture f;
    return f;
}

void BM_RunSpeechRecognizer(benchmark::State& state) {
    auto& f = fixture();
    // Converted ahead of the loop, so the sample conversion is not part of the measured time.
    const auto samples = qv::voice::pcm16_to_f32(f.pcm);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ctx = qv::voice::load_speech_context(f.model.string());
        if (!ctx) {
            state.SkipWithError(ctx.error().c_str());
            return;
        }
        auto text = qv::voice::run_speech_recognizer(*ctx, samples, 16000);
        benchmark::DoNotOptimize(text);
        // Taken while ctx is still alive: loading and transcription count, releasing the context
        // does not.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        f.ours.push_back(s);
    }
    state.counters["rtf"] = qv::bench::median(f.ours) / kClipSeconds;
}
BENCHMARK(BM_RunSpeechRecognizer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_WhisperCli(benchmark::State& state) {
    auto& f = fixture();
    const int threads = qv::voice::recognizer_threads(std::thread::hardware_concurrency());
    // The paths go to the shell unquoted, so the temporary folder's path must hold no spaces or
    // shell characters. Error output is merged into standard output because popen reads only that
    // one stream.
    const std::string cmd = std::string(QV_WHISPER_CLI) + " -m " + f.model.string() + " -f " + f.wav.string() +
                            " -l en -bs 1 -bo 1 -t " + std::to_string(threads) + " 2>&1";
    // A line such as "total time = 512.50 ms" yields 512.50, which becomes 0.5125 s below.
    static const std::regex total(R"(total time =\s*([0-9.]+) ms)");
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            state.SkipWithError("cannot run whisper-cli");
            return;
        }
        std::string out;
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        std::smatch m;
        if (!std::regex_search(out, m, total)) {
            state.SkipWithError("whisper-cli printed no total time");
            return;
        }
        const double s = std::stod(m[1].str()) / 1000.0;
        state.SetIterationTime(s);
        f.theirs.push_back(s);
    }
    state.counters["rtf"] = qv::bench::median(f.theirs) / kClipSeconds;
}
BENCHMARK(BM_WhisperCli)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& f = fixture();
    // A filter or a skipped benchmark can leave one side without samples. Its median would then be
    // 0 and the ratio meaningless, so nothing is printed.
    if (!f.ours.empty() && !f.theirs.empty())
        std::printf("run_speech_recognizer / whisper-cli (median load + transcription of %.0f s): %.3f\n",
                    kClipSeconds, qv::bench::median(f.ours) / qv::bench::median(f.theirs));
    return 0;
}
