#pragma once
// Speech detection on the microphone's blocks: a rolling mono buffer (3 s,
// or 20 s while speech is under way in an attentive mode), a level twice a
// second against an adaptive noise floor, and the cut of an utterance (or,
// asleep, of a loud wake candidate), handed with gain to one utterance
// thread at a time. Runs on the capture thread and never waits on anything
// but its own small locks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "voice/voice_state.hpp"

namespace qv::voice {

// One clip on its way to the utterance handler.
struct Utterance {
    app::App* app = nullptr;
    std::string wake_word;
    std::shared_ptr<SharedContext> shared_context;
    SharedTime last_activity;
    SharedFlag awake;
    std::vector<float> samples;  // mono, at `sample_rate`
    std::uint32_t sample_rate = 0;
    // Ends with silence after speech; false for a wake candidate taken asleep.
    bool final_utterance = false;
};

// Starts the handling of a clip; false when it could not be started.
using UtteranceHandOff = std::function<bool(Utterance)>;

struct CaptureState {
    app::App* app = nullptr;
    std::string wake_word;
    SharedFlag running;
    std::mutex buffer_mutex;
    std::vector<float> capture_buffer;  // under buffer_mutex
    std::atomic<bool> speech_active{false};
    SharedCell<VoiceClock::time_point> last_analysis_at{{}};
    SharedCell<float> noise_floor{0.005f};
    SharedFlag awake;
    SharedCell<VoiceClock::time_point> last_loud_at{{}};
    SharedCell<VoiceClock::time_point> last_handoff_at{{}};
    std::shared_ptr<SharedContext> shared_context;
    SharedTime last_activity;
    std::uint32_t channels = 1;
    std::size_t long_window = 0;  // 20 s
    std::size_t short_window = 0; // 3 s
    std::size_t half_second = 0;
    std::uint32_t sample_rate = 0;
    // hand_off_utterance; tests put a recorder here.
    UtteranceHandOff hand_off;
};

struct CaptureSetup {
    app::App* app = nullptr;
    std::string wake_word;
    SharedFlag running;
    SharedFlag awake;
    SharedTime last_activity;
    std::shared_ptr<SharedContext> shared_context;
    std::uint32_t sample_rate = 0;  // of the device, L
    std::uint32_t channels = 1;     // of the device, C
};

// Fresh cells: empty buffer, floor 0.005, analysis and hand-off clocks a
// minute before `now`, last loud time `now`.
std::shared_ptr<CaptureState> make_capture_state(CaptureSetup setup, VoiceClock::time_point now);

// The stream's data callback: one block of interleaved samples.
void voice_input_callback(CaptureState& state, std::span<const float> block);
// The same at a given time (tests drive the clock).
void voice_input_callback(CaptureState& state, std::span<const float> block, VoiceClock::time_point now);

// Runs process_voice_utterance on a new detached thread.
bool hand_off_utterance(Utterance utterance);

// The copy's gain: 0.06 / RMS (RMS at least 1e-6), within 1..8, applied
// with clamping to -1..1 only when above 1.01. Answers the gain used (1 when
// none was applied).
float apply_clip_gain(std::vector<float>& clip, float rms);

}  // namespace qv::voice
