#pragma once
// Speech output: whole texts (`speak_text`) and streams of sentences
// (`speak_sentence_stream`), one speaker at a time under the speech lock,
// while the microphone side is muted for the estimated length and flushed
// afterwards. The page hears of it through "voice-state", "speaking-started",
// "speaking-ended" and "tts-setup-error".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "voice/audio_playback.hpp"
#include "voice/text_channel.hpp"

namespace qv::app {
class App;
}

namespace qv::voice {

inline constexpr std::size_t kSpeechByteCap = 1500;
inline constexpr std::string_view kTtsSetupErrorText =
    "edge-tts generation failed — Python or edge-tts may not be installed";

// Events go to `app` while it is the running application: a speaking thread
// may outlive it at exit.
EmitFn app_emitter(app::App* app);

// Starts speaking and returns at once; the work runs on a detached thread.
void speak_text(const EmitFn& emit, const std::string& text, const std::string& voice);

// Tests hear what would be spoken instead (empty: speak for real).
using SpeakerForTests = std::function<void(const std::string& text, const std::string& voice)>;
void set_speaker_for_tests(SpeakerForTests speaker);
// Body of a detached thread: speaks the sentences of `sentences` as they
// come, until the channel is closed and empty.
void speak_sentence_stream(std::shared_ptr<SentenceChannel> sentences, const EmitFn& emit,
                           const std::string& voice);

// `voiceEnabled` of config.json: off only when it is the JSON boolean false.
bool is_voice_enabled();
// `voiceId` of config.json, the default voice when missing, empty or not text.
std::string configured_voice_id();

// The text pieces, for tests.
std::string cap_speech_text(std::string_view text);
// Steps 1 to 9, or 2 to 9 without stage-direction removal.
std::string clean_text_for_speech(std::string_view text, bool remove_stage_directions = true);
// size ÷ 2000 × 1000, 0 when the size cannot be read.
std::uint64_t estimated_duration_ms(std::uint64_t size_bytes);
std::string last_spoken_text();
// Sets it (the speakers; tests).
void set_last_spoken(const std::string& lower);

// Sleeps `delay_ms` on a detached thread, then emits "voice-state" "listening".
void notify_listening_after(const EmitFn& emit, std::uint64_t delay_ms);

}  // namespace qv::voice
