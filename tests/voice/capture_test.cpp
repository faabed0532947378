// Speech detection fed straight with synthetic blocks on a driven clock: a
// 1 kHz "device" so every sample count reads as milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "voice/capture.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using namespace std::chrono_literals;

// One block is 1000 * 50 / 1000 = 50 samples, so a mono buffer's size is also its length in
// milliseconds.
constexpr std::uint32_t kRate = 1000;
constexpr int kBlockMs = 50;

// These flags and the support session are process-wide. A value left by one test or table row
// would change how the next one's blocks are treated.
void reset_flags() {
    for (auto* f : {&VOICE_AWAKE, &PTT_MODE, &WAKE_CONFIRM_PENDING, &IS_SPEAKING, &FLUSH_AFTER_SPEECH,
                    &CLEAR_CAPTURE_BUFFER, &UTTERANCE_IN_PROGRESS})
        f->store(false);
    (void)voice::set_support_voice_session("main", "qv-test", false);
}

// What one hand-off delivered, with the driven clock's reading at that moment.
struct Clip {
    int at_ms;
    bool final_utterance;
    std::size_t length;
    std::vector<float> samples;
};

// A square wave of amplitude `level` has RMS `level` in every window.
struct Segment {
    float level;
    int ms;
};

// Each test builds a capture state, feeds it blocks and looks at the clips handed off. Time is
// passed to the callback with every block, so a minute of sound needs no waiting.
class Detection : public ::testing::Test {
  protected:
    void SetUp() override { reset_flags(); }
    void TearDown() override { reset_flags(); }

    // A new state starts with an empty buffer and a fresh noise floor. The running and awake cells
    // are shared with the fixture, so a test can change them after building; elapsed_ms is not
    // reset here.
    void build(std::uint32_t channels = 1) {
        CaptureSetup s;
        s.wake_word = "tovin";
        s.running = running;
        s.awake = awake;
        s.last_activity = std::make_shared<SharedCell<VoiceClock::time_point>>(t0);
        s.shared_context = std::make_shared<SharedContext>();
        s.sample_rate = kRate;
        s.channels = channels;
        st = make_capture_state(s, t0);
        // Takes the place of starting the utterance thread. Clearing UTTERANCE_IN_PROGRESS acts as
        // a thread that finishes at once, hold leaves it running, and the return value tells the
        // callback whether a thread started.
        st->hand_off = [this](Utterance u) {
            clips.push_back({elapsed_ms, u.final_utterance, u.samples.size(), u.samples});
            EXPECT_EQ(u.sample_rate, kRate);
            if (!hold) UTTERANCE_IN_PROGRESS.store(false);
            return thread_starts;
        };
    }

    // Feeds whole blocks, so a length that is not a multiple of 50 ms is rounded up.
    void feed(float level, int ms) {
        for (int done = 0; done < ms; done += kBlockMs) {
            std::vector<float> block(kRate * kBlockMs / 1000);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 2 == 0) ? level : -level;
            // The clock advances before the call, so a block is stamped with its end and a clip's
            // at_ms includes the block that triggered it.
            elapsed_ms += kBlockMs;
            voice_input_callback(*st, block, t0 + std::chrono::milliseconds(elapsed_ms));
        }
    }
    void feed(const std::vector<Segment>& segments) {
        for (const auto& s : segments) feed(s.level, s.ms);
    }
    std::size_t buffered() {
        std::lock_guard lock(st->buffer_mutex);
        return st->capture_buffer.size();
    }

    VoiceClock::time_point t0 = VoiceClock::now();
    int elapsed_ms = 0;
    SharedFlag running = std::make_shared<SharedCell<bool>>(true);
    SharedFlag awake = std::make_shared<SharedCell<bool>>(false);
    std::shared_ptr<CaptureState> st;
    std::vector<Clip> clips;
    bool hold = false;          // the utterance thread keeps running
    bool thread_starts = true;  // false: no thread could be started
};

// One scenario: the mode flags, the sound fed, and the times at which clips must leave. An empty
// clip_times means that no clip may be handed off.
struct Row {
    const char* what;
    bool awake, ptt, confirm;
    std::vector<Segment> segments;
    std::vector<int> clip_times;  // ms since the start of each hand-off
    bool final_utterance;
};

// Analyses fall every 500 ms from the first second on; each looks at the
// last half second.
TEST_F(Detection, CutsByModeLevelAndSilence) {
    // In the second row sound ends at 2000 ms. The analysis at 2500 sees 500 ms of silence, the
    // one at 3000 sees 1000, which passes 900, so the clip leaves at 3000. With 800 ms of silence
    // the feed stops at 2800, before that analysis. Push-to-talk needs 2500 ms: silence from 5000
    // gives 7500.
    const Row rows[] = {
        {"awake, speech then 800 ms of silence: nothing yet", true, false, false,
         {{0, 1000}, {0.2f, 1000}, {0, 800}}, {}, true},
        {"awake, speech then 900 ms of silence: one final clip", true, false, false,
         {{0, 1000}, {0.2f, 1000}, {0, 1500}}, {3000}, true},
        {"awake, a 2 s pause cuts the sentence", true, false, false,
         {{0, 1000}, {0.2f, 1000}, {0, 2000}, {0.2f, 1000}, {0, 1500}}, {3000, 6000}, true},
        {"push-to-talk, the 2 s pause stays inside; out after 2.5 s", false, true, false,
         {{0, 1000}, {0.2f, 1000}, {0, 2000}, {0.2f, 1000}, {0, 3000}}, {7500}, true},
        {"wake confirmation ends on 900 ms", false, false, true,
         {{0, 1000}, {0.2f, 1000}, {0, 1500}}, {3000}, true},
        {"asleep, one short loud word: one wake candidate at once", false, false, false,
         {{0, 1000}, {0.3f, 300}, {0, 2000}}, {1500}, false},
        {"asleep, a long sound is offered again every 1.5 s", false, false, false,
         {{0, 1000}, {0.3f, 4000}, {0, 1000}}, {1500, 3000, 4500}, false},
        {"below the fixed threshold of 0.02 nothing counts", true, false, false,
         {{0, 1000}, {0.019f, 2000}, {0, 2000}}, {}, true},
        {"asleep, quiet noise never wakes", false, false, false, {{0.015f, 6000}}, {}, false},
        {"under one second buffered there is no analysis", false, false, false, {{0.3f, 950}}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        reset_flags();
        clips.clear();
        elapsed_ms = 0;
        // The shared cell and the global flag both describe the awake state, so each row sets them
        // alike.
        awake->set(row.awake);
        VOICE_AWAKE.store(row.awake);
        PTT_MODE.store(row.ptt);
        WAKE_CONFIRM_PENDING.store(row.confirm);
        build();
        feed(row.segments);
        std::vector<int> times;
        for (const auto& c : clips) {
            times.push_back(c.at_ms);
            EXPECT_EQ(c.final_utterance, row.final_utterance);
        }
        EXPECT_EQ(times, row.clip_times);
        EXPECT_FALSE(UTTERANCE_IN_PROGRESS.load());
    }
}

TEST_F(Detection, WindowsKeepThreeSecondsAsleepAndTwentyWhileSpeaking) {
    build();
    feed(0, 10000);
    // 3 s, trimmed once it passes 3.5 s.
    EXPECT_GE(buffered(), 3000u);
    EXPECT_LE(buffered(), 3500u);
    feed(0.3f, 600);
    // Analyses fall on multiples of 500 ms, so the 600 ms of sound contain just one, at 10500, and
    // one clip goes out.
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_GE(clips[0].length, 3000u);
    EXPECT_LE(clips[0].length, 3500u);

    clips.clear();
    awake->set(true);
    VOICE_AWAKE.store(true);
    // Without a pause no final clip is cut, so the buffer grows until the 20 s limit trims it. The
    // checks allow 500 ms of slack, as for the short window.
    feed(0.3f, 25000);
    EXPECT_GE(buffered(), 20000u);
    EXPECT_LE(buffered(), 20500u);
    feed(0, 1500);
    ASSERT_FALSE(clips.empty());
    EXPECT_TRUE(clips.back().final_utterance);
    EXPECT_GE(clips.back().length, 20000u);
    // The silence that ends the speech may still be in the clip, hence the extra 1500 samples.
    EXPECT_LE(clips.back().length, 20500u + 1500u);

    // The short window again once the speech has ended.
    feed(0, 4000);
    EXPECT_LE(buffered(), 3500u);
}

TEST_F(Detection, NoiseFloorFollowsAQuietRoom) {
    build();
    // This gives 119 analyses. The gap between the starting floor of 0.005 and the room's 0.01
    // shrinks by 0.96 each time, ending near 0.00004, well within the tolerance.
    feed(0.01f, 60000);
    const float floor = st->noise_floor.get();
    EXPECT_NEAR(floor, 0.01f, 0.0002f);
    // The threshold is now 2.5 x 0.01: a level of 0.02 is not speech.
    awake->set(true);
    feed(0.02f, 2000);
    EXPECT_FALSE(st->speech_active.load());
    // The four analyses at 0.02 raised the floor too, to about 0.0115. The threshold is then about
    // 0.0287, which 0.03 only just passes.
    feed(0.03f, 600);
    EXPECT_TRUE(st->speech_active.load());
    // A level at or above the threshold leaves the floor alone.
    const float before = st->noise_floor.get();
    feed(0.03f, 1000);
    EXPECT_EQ(st->noise_floor.get(), before);
}

TEST_F(Detection, FloorStepUsesTheFloorBeforeTheUpdate) {
    build();
    // The first analysis comes at exactly 1000 ms, so the floor has moved one step, from 0.005 to
    // 0.0048.
    feed(0, 1000);  // one analysis of silence: 0.96 x 0.005
    EXPECT_FLOAT_EQ(st->noise_floor.get(), 0.96f * 0.005f);
}

TEST_F(Detection, GainOfTheClip) {
    struct G {
        float rms;
        float gain;
    };
    // The gain is 0.06 / rms held between 1 and 8: 0.01 gives 6, and 0.001 would give 60 but stops
    // at 8. A tiny correction is skipped: 0.0595 would give 1.008 and yields 1, while 0.059 keeps
    // its 1.017.
    const G rows[] = {{0.01f, 6.0f}, {0.001f, 8.0f}, {0.0000001f, 8.0f}, {0.06f, 1.0f}, {0.2f, 1.0f},
                      {0.0595f, 1.0f}, {0.059f, 0.06f / 0.059f}};
    for (const auto& r : rows) {
        // The gain follows the rms passed in, not these samples. At gain 6, 0.001 becomes 0.006,
        // while 0.5 would reach 3 and is clamped to 1.
        std::vector<float> clip = {0.001f, -0.001f, 0.5f, -0.5f};
        const float used = apply_clip_gain(clip, r.rms);
        EXPECT_NEAR(used, r.gain, 1e-5f) << r.rms;
        EXPECT_NEAR(clip[0], std::clamp(0.001f * r.gain, -1.0f, 1.0f), 1e-6f) << r.rms;
        EXPECT_FLOAT_EQ(clip[2], std::min(0.5f * r.gain, 1.0f)) << "clamped to 1";
        EXPECT_FLOAT_EQ(clip[3], std::max(-0.5f * r.gain, -1.0f)) << "clamped to -1";
    }
}

// The gain comes from the RMS of the whole clip, silence included, not of the speech alone. For a
// clip of 3000 samples that is about 0.0173, giving a gain of 3.46 and a peak near 0.104.
TEST_F(Detection, HandedClipCarriesTheWholeBufferGain) {
    awake->set(true);
    VOICE_AWAKE.store(true);
    build();
    feed({{0, 1000}, {0.03f, 1000}, {0, 1500}});
    ASSERT_EQ(clips.size(), 1u);
    // Whole-buffer RMS: 0.03 over 1 s of the clip's length.
    const double rms = 0.03 * std::sqrt(1000.0 / static_cast<double>(clips[0].length));
    const float gain = std::clamp(static_cast<float>(0.06 / rms), 1.0f, 8.0f);
    const float peak = *std::max_element(clips[0].samples.begin(), clips[0].samples.end());
    EXPECT_NEAR(peak, std::min(1.0f, 0.03f * gain), 1e-3f);
    // The buffer itself keeps the raw samples.
    std::lock_guard lock(st->buffer_mutex);
    EXPECT_NEAR(*std::max_element(st->capture_buffer.begin(), st->capture_buffer.end()), 0.03f, 1e-6f);
}

TEST_F(Detection, MixesToMono) {
    struct M {
        std::uint32_t channels;
        std::vector<float> block;
        std::vector<float> mono;
    };
    const M rows[] = {
        {2, {0.2f, 0.4f, 0.6f, 0.8f}, {0.3f, 0.7f}},
        {1, {0.2f, -0.4f}, {0.2f, -0.4f}},
        {3, {0.3f, 0.6f, 0.9f, 0.3f}, {0.6f, 0.1f}},  // a short last frame still divides by 3
    };
    for (const auto& r : rows) {
        // Rebuilding per row empties the buffer, and so few samples trigger no analysis, so the
        // buffer holds just the mixed block.
        build(r.channels);
        voice_input_callback(*st, r.block, t0);
        std::lock_guard lock(st->buffer_mutex);
        ASSERT_EQ(st->capture_buffer.size(), r.mono.size());
        for (std::size_t i = 0; i < r.mono.size(); ++i) EXPECT_FLOAT_EQ(st->capture_buffer[i], r.mono[i]);
    }
}

// The first clip leaves at 1500 ms, and the offers that follow during the same sound are dropped
// rather than queued.
TEST_F(Detection, ClipAfterAStillRunningOneIsDropped) {
    hold = true;
    build();
    feed({{0, 1000}, {0.3f, 4000}});
    // The first went out; the later offers found it still being handled.
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(UTTERANCE_IN_PROGRESS.load());
    UTTERANCE_IN_PROGRESS.store(false);
    hold = false;
    // 1500 ms spans a full interval between offers, so the sound is offered once more now that the
    // flag is clear.
    feed(0.3f, 1500);
    EXPECT_EQ(clips.size(), 2u);
}

// With hold set the stub leaves the flag alone, so it can only be the callback that clears it
// after a failed start. Otherwise every later clip would be dropped as still in progress.
TEST_F(Detection, ThreadThatCannotStartDoesNotLeaveTheAssistantDeaf) {
    hold = true;  // only a started thread would clear the flag
    thread_starts = false;
    build();
    feed({{0, 1000}, {0.3f, 300}, {0, 1500}});
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_FALSE(UTTERANCE_IN_PROGRESS.load());
    // The new word starts at 2800 ms and is heard by the analysis at 3000, 1500 ms after the first
    // offer.
    feed({{0.3f, 300}, {0, 1000}});
    EXPECT_EQ(clips.size(), 2u) << "the next clip is offered again";
}

TEST_F(Detection, DiscardsWhileSpeakingDuringSupportSessionsAndAfterFlush) {
    awake->set(true);
    VOICE_AWAKE.store(true);
    build();
    feed({{0, 1000}, {0.3f, 1000}});
    ASSERT_TRUE(st->speech_active.load());

    IS_SPEAKING.store(true);
    // Sound heard while the assistant speaks is thrown away, and speech already under way is
    // forgotten with it.
    feed(0.3f, 3000);
    EXPECT_EQ(buffered(), 0u);
    EXPECT_FALSE(st->speech_active.load());
    IS_SPEAKING.store(false);

    // The buffer starts from empty, so a full second must collect again before an analysis can
    // find speech.
    feed(0.3f, 2000);
    ASSERT_TRUE(st->speech_active.load());
    ASSERT_TRUE(voice::set_support_voice_session("main", "qv-test", true));
    feed(0.3f, 500);
    EXPECT_EQ(buffered(), 0u);
    EXPECT_FALSE(st->speech_active.load());
    // A cleared lease no longer stands in the way.
    ASSERT_TRUE(voice::set_support_voice_session("main", "qv-test", false));
    feed(0.3f, 2000);
    ASSERT_TRUE(st->speech_active.load());

    // The flush request is used up by the first block that sees it, so a single block is enough
    // here.
    FLUSH_AFTER_SPEECH.store(true);
    feed(0.3f, kBlockMs);
    EXPECT_EQ(buffered(), 0u) << "the flushing block is discarded too";
    EXPECT_FALSE(FLUSH_AFTER_SPEECH.load());
    EXPECT_FALSE(st->speech_active.load());
    // Speech interrupted by a discard is dropped, not handed off as a final clip.
    EXPECT_TRUE(clips.empty());
}

// Unlike a flush, a clear request keeps the block that arrives with it: 500 old samples go and the
// 50 new ones remain.
TEST_F(Detection, ClearRequestEmptiesBeforeTheNewBlock) {
    build();
    feed(0, 500);
    CLEAR_CAPTURE_BUFFER.store(true);
    feed(0, kBlockMs);
    EXPECT_EQ(buffered(), static_cast<std::size_t>(kRate * kBlockMs / 1000));
    EXPECT_FALSE(CLEAR_CAPTURE_BUFFER.load());
}

// Three seconds at this level would give a wake candidate if the recogniser were running. The
// state reads the shared cell, so a stop after building takes effect.
TEST_F(Detection, StoppedRecognizerIgnoresBlocks) {
    build();
    running->set(false);
    feed(0.3f, 3000);
    EXPECT_EQ(buffered(), 0u);
    EXPECT_TRUE(clips.empty());
}

}  // namespace
}  // namespace qv::voice
