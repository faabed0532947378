/*
 * Cuts clips worth recognising out of the microphone's stream of blocks. voice_input_callback adds
 * each block to a rolling buffer and, at intervals, compares the newest half second with a
 * threshold derived from the background noise. When awake, in push-to-talk or awaiting a wake
 * confirmation, loud sound opens an utterance and lasting silence closes it; otherwise a loud
 * moment alone yields a wake candidate. Both paths end in hand_off, where UTTERANCE_IN_PROGRESS
 * admits one clip at a time. The buffer is touched only under buffer_mutex.
 */
#include "voice/capture.hpp"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "platform/thread.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using namespace std::chrono_literals;

constexpr float kMinThreshold = 0.02f;
constexpr float kThresholdFactor = 2.5f;
constexpr float kFloorKeep = 0.96f;
constexpr auto kAnalysisEvery = 500ms;
constexpr auto kEndSilence = 900ms;
constexpr auto kEndSilencePushToTalk = 2500ms;
constexpr auto kWakeCandidateSpacing = 1500ms;

float rms_of(std::span<const float> s) {
    if (s.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : s) sum += static_cast<double>(v) * v;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

void append_mono(std::vector<float>& buffer, std::span<const float> block, std::uint32_t channels) {
    // A channel count of 0 is also caught here; in the loop below it would be a step of zero that
    // never ends.
    if (channels < 2) {
        buffer.insert(buffer.end(), block.begin(), block.end());
        return;
    }
    for (std::size_t i = 0; i < block.size(); i += channels) {
        const std::size_t end = std::min(block.size(), i + channels);
        float sum = 0.0f;
        for (std::size_t k = i; k < end; ++k) sum += block[k];
        buffer.push_back(sum / static_cast<float>(channels));
    }
}

// Steps 12 to 14: a gain-corrected copy to one utterance thread at a time.
void hand_off(CaptureState& st, float whole_rms, bool final_utterance, VoiceClock::time_point now) {
    // Set even if the clip is dropped below, so the next wake candidate still waits its full
    // spacing.
    st.last_handoff_at.set(now);
    Utterance u;
    // A copy, so the gain does not alter the rolling buffer that later levels are measured on.
    u.samples = st.capture_buffer;
    apply_clip_gain(u.samples, whole_rms);
    // The exchange tests and claims the flag in one step, so two callers cannot both get through.
    if (UTTERANCE_IN_PROGRESS.exchange(true)) return;  // still handling the last one: dropped
    u.app = st.app;
    u.wake_word = st.wake_word;
    u.shared_context = st.shared_context;
    u.last_activity = st.last_activity;
    u.awake = st.awake;
    u.sample_rate = st.sample_rate;
    u.final_utterance = final_utterance;
    const bool started = st.hand_off ? st.hand_off(std::move(u)) : hand_off_utterance(std::move(u));
    if (!started) {
        // Nobody else would ever clear it, and the assistant would go deaf.
        UTTERANCE_IN_PROGRESS.store(false);
        spdlog::error("[quorvel::voice] Could not start a thread for the utterance; it was dropped");
    }
}

}  // namespace

std::shared_ptr<CaptureState> make_capture_state(CaptureSetup setup, VoiceClock::time_point now) {
    auto st = std::make_shared<CaptureState>();
    st->app = setup.app;
    st->wake_word = std::move(setup.wake_word);
    st->running = std::move(setup.running);
    st->awake = std::move(setup.awake);
    st->last_activity = std::move(setup.last_activity);
    st->shared_context = std::move(setup.shared_context);
    // Lies further back than either spacing, so neither the first analysis nor the first wake
    // candidate is held up.
    st->last_analysis_at.set(now - 60s);
    st->last_handoff_at.set(now - 60s);
    st->last_loud_at.set(now);
    const std::size_t rate = setup.sample_rate;
    st->channels = setup.channels;
    // Windows count mono samples: at 16000 Hz they are 320000, 48000 and 8000.
    st->long_window = 20 * rate;
    st->short_window = 3 * rate;
    st->half_second = rate / 2;
    st->sample_rate = setup.sample_rate;
    return st;
}

float apply_clip_gain(std::vector<float>& clip, float rms) {
    // An RMS of 0.02 gives a gain of 3, 0.005 would give 12 and is held to 8, and 0.1 gives 1,
    // which leaves the clip as it is.
    const float gain = std::clamp(0.06f / std::max(rms, 0.000001f), 1.0f, 8.0f);
    if (gain <= 1.01f) return 1.0f;
    for (float& s : clip) s = std::clamp(s * gain, -1.0f, 1.0f);
    return gain;
}

void voice_input_callback(CaptureState& st, std::span<const float> block) {
    voice_input_callback(st, block, VoiceClock::now());
}

void voice_input_callback(CaptureState& st, std::span<const float> block, VoiceClock::time_point now) {
    if (!st.running || !st.running->get()) return;
    // Sound heard during speech output or a support session is discarded, along with any utterance
    // already begun.
    if (IS_SPEAKING.load() || support_voice_session_active()) {
        std::lock_guard lock(st.buffer_mutex);
        st.capture_buffer.clear();
        st.speech_active.store(false);
        return;
    }
    const bool flush = FLUSH_AFTER_SPEECH.load();
    std::lock_guard lock(st.buffer_mutex);
    std::vector<float>& buf = st.capture_buffer;
    if (flush) {
        buf.clear();
        FLUSH_AFTER_SPEECH.store(false);
        st.speech_active.store(false);
        return;
    }
    // Unlike the flush above, this keeps the current block, which is appended next.
    if (CLEAR_CAPTURE_BUFFER.exchange(false)) buf.clear();
    append_mono(buf, block, st.channels);

    const bool attentive = VOICE_AWAKE.load() || PTT_MODE.load() || WAKE_CONFIRM_PENDING.load();
    const std::size_t kept = attentive && st.speech_active.load() ? st.long_window : st.short_window;
    // The half second of slack avoids moving the buffer on each block: with 48000 samples kept,
    // trimming waits until there are more than 56000.
    if (buf.size() > kept + st.half_second) buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(kept));

    if (buf.size() < st.sample_rate || now - st.last_analysis_at.get() < kAnalysisEvery) return;
    st.last_analysis_at.set(now);

    const std::size_t window = std::min(buf.size(), st.half_second);
    const float level = rms_of(std::span<const float>(buf).last(window));
    const float whole = rms_of(buf);

    float threshold = 0.0f;
    {
        // The floor follows the background only while nothing stands out.
        float floor = st.noise_floor.get();
        // The starting floor of 0.005 gives 0.0125, so the minimum of 0.02 applies until the floor
        // passes 0.008.
        threshold = std::max(kThresholdFactor * floor, kMinThreshold);
        // A slow average: floor 0.005 and level 0.015 give 0.0054.
        if (level < threshold) st.noise_floor.set(kFloorKeep * floor + (1.0f - kFloorKeep) * level);
    }

    const bool push_to_talk = PTT_MODE.load();
    const bool awake = st.awake && st.awake->get();
    if (awake || push_to_talk || WAKE_CONFIRM_PENDING.load()) {
        if (level >= threshold) {
            st.speech_active.store(true);
            st.last_loud_at.set(now);
            return;
        }
        if (!st.speech_active.load()) return;
        const auto end_silence = push_to_talk ? kEndSilencePushToTalk : kEndSilence;
        // Checked only at each analysis: with the last loud one at 0 ms, 500 ms is too soon for
        // the 900 ms limit and the cut comes at about 1000 ms.
        if (now - st.last_loud_at.get() < end_silence) return;
        st.speech_active.store(false);
        hand_off(st, whole, true, now);
        return;
    }
    if (level < threshold) return;
    // Limits a long noise to one candidate per 1.5 s.
    if (now - st.last_handoff_at.get() < kWakeCandidateSpacing) return;
    hand_off(st, whole, false, now);
}

bool hand_off_utterance(Utterance utterance) {
    return platform::start_detached_thread(
        [u = std::move(utterance)]() mutable { process_voice_utterance(std::move(u)); });
}

}  // namespace qv::voice
