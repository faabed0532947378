// The recogniser against the real whisper.cpp with a model generated here.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/support/speech_model.hpp"
#include "tools/support/test_env.hpp"
#include "voice/dictation.hpp"
#include "voice/recognizer.hpp"

namespace qv::voice {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;

struct ModelDir {
    fs::path dir = make_temp_dir("qv-model-");
    ~ModelDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<float> noise(double seconds, std::uint32_t rate) {
    const std::string pcm = testing::noise_pcm16(seconds * rate / 16000.0);
    return pcm16_to_f32(pcm);
}

TEST(Recognizer, GeneratedModelTranscribesItsTextAtAnyRateAndAgain) {
    ModelDir d;
    testing::write_speech_model(d.dir / "m.bin", {.text = " Ship the order today"});
    auto ctx = load_speech_context((d.dir / "m.bin").string());
    ASSERT_TRUE(ctx) << ctx.error();
    // One context, several calls: each makes and frees its own state and
    // nothing of an earlier call leaks into the next.
    for (std::uint32_t rate : {16000u, 48000u, 16000u}) {
        const auto samples = noise(1.0, rate);
        const auto before = samples;
        auto text = run_speech_recognizer(*ctx, samples, rate);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "Ship the order today") << rate;
        EXPECT_EQ(samples, before) << "the caller's samples stay untouched";
    }
}

TEST(Recognizer, LoadFailuresNameTheFile) {
    ModelDir d;
    testing::write_file(d.dir / "garbage.bin", "not a model at all");
    for (const fs::path& p : {d.dir / "missing.bin", d.dir / "garbage.bin"}) {
        auto ctx = load_speech_context(p.string());
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error(), "Failed to load speech model " + p.string());
    }
}

std::string incomplete_sentence(const fs::path& p) {
    return "The speech model " + p.string() + " is incomplete: it holds no model weights";
}

TEST(Recognizer, FileCutBeforeItsWeightsIsRefusedAsIncomplete) {
    // whisper.cpp itself takes such a file as an empty model that hears
    // nothing in any clip.
    ModelDir d;
    const fs::path cut = d.dir / "cut.bin", whole = d.dir / "whole.bin";
    testing::write_speech_model(cut, {.with_tensors = false});
    testing::write_speech_model(whole, {.text = " Still heard"});
    ASSERT_LT(fs::file_size(cut), 1u << 20);
    struct Case {
        fs::path file;
        std::string error;  // empty: loads
    };
    // Twice over, so one refusal leaves nothing behind for the next load.
    const Case cases[] = {
        {cut, incomplete_sentence(cut)}, {whole, ""}, {cut, incomplete_sentence(cut)}, {whole, ""}};
    for (const auto& c : cases) {
        auto ctx = load_speech_context(c.file.string());
        if (c.error.empty()) {
            ASSERT_TRUE(ctx) << ctx.error();
            auto text = run_speech_recognizer(*ctx, noise(1.0, 16000), 16000);
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, "Still heard");
        } else {
            ASSERT_FALSE(ctx) << c.file;
            EXPECT_EQ(ctx.error(), c.error);
        }
    }
}

TEST(Recognizer, ResamplingIsLinearInterpolationTo16k) {
    struct Case {
        std::vector<float> in;
        std::uint32_t rate;
        std::vector<float> out;
    };
    const std::vector<Case> cases = {
        {{0.1f, -0.2f, 0.3f}, 16000, {0.1f, -0.2f, 0.3f}},
        {{0.0f, 0.3f, 0.6f, 0.9f}, 32000, {0.0f, 0.6f}},
        // ratio 1.5: positions 0, 1.5, 3 -> 0, between 1 and 2, the last
        {{0.0f, 1.0f, 0.0f, -1.0f}, 24000, {0.0f, 0.5f}},
        // ratio 0.5 (8 kHz up): the last position past the end holds its value
        {{0.0f, 1.0f}, 8000, {0.0f, 0.5f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const auto out = resample_to_16k(c.in, c.rate);
        ASSERT_EQ(out.size(), c.out.size()) << c.rate;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6) << c.rate << " " << i;
    }
    EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.25f), 48000).size(), 16000u);
}

float rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return float(std::sqrt(s / v.size()));
}
float peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

TEST(Recognizer, LevellingRaisesLowersAndNormalisesThePeak) {
    // Faint noise (RMS at most 0.001): no gain, still scaled to a peak of 1.
    const std::vector<float> faint = {0.0005f, -0.001f, 0.0002f, 0.0f};
    auto out = level_samples(faint);
    EXPECT_FLOAT_EQ(peak(out), 1.0f);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    // Digital silence stays silence.
    EXPECT_EQ(level_samples(std::vector<float>(100, 0.0f)), std::vector<float>(100, 0.0f));
    // Loud speech: lowered towards RMS 0.1, then the peak raised back to 1.0,
    // so the shape is kept.
    const std::vector<float> loud = {0.8f, -0.4f, 0.2f, -0.8f};
    out = level_samples(loud);
    EXPECT_FLOAT_EQ(peak(out), 1.0f);
    EXPECT_FLOAT_EQ(out[1], -0.5f);
    // Quiet speech: the gain is capped at 20, then clamping makes a peak of
    // exactly 1.0, which is left as it is.
    std::vector<float> quiet(400, 0.0f);
    quiet[0] = 0.06f;
    quiet[1] = 0.002f;
    ASSERT_LT(rms(quiet), 0.005f);
    out = level_samples(quiet);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 0.04f);
}

TEST(Recognizer, ThreadCountFollowsTheProcessorCount) {
    const std::vector<std::pair<unsigned, int>> cases = {{0, 4}, {1, 4}, {2, 4}, {6, 4}, {7, 5},
                                                         {10, 8}, {64, 8}};
    for (auto [cpus, threads] : cases) EXPECT_EQ(recognizer_threads(cpus), threads) << cpus;
}

}  // namespace
}  // namespace qv::voice
