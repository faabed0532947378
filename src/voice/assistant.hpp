#pragma once
// The voice assistant's start, stop and steering: the recogniser in
// VoiceState, its model, its microphone stream and the `voice-state` event
// ("sleeping", "listening", "searching", "speaking").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "voice/voice_state.hpp"

namespace qv::voice {

// Blocking (the command runs it on the blocking pool). Model (found,
// downloaded or the fallback), context, default microphone, capture stream;
// the recogniser is then the one in `state`, asleep unless `skip_wake`. Any
// failure: "Failed to start voice: " and the cause, with `state` left empty.
Result<void> start_voice_recognition(app::App* app, VoiceState& state, const std::string& wake_word,
                                     std::optional<bool> skip_wake);
// Stops and drops the recogniser, closing its microphone stream.
void stop_voice_recognition(VoiceState& state);
void set_voice_awake(app::App* app, VoiceState& state, bool awake);
void set_ptt_mode(app::App* app, bool enabled);
void speak_greeting(app::App* app, VoiceState& state, const std::string& text,
                    const std::optional<std::string>& voice_id);

// Not running, asleep, last activity now, no context.
std::unique_ptr<VoiceRecognizer> create_voice_recognizer(app::App* app, std::string wake_word);
// `running` false, then the stream closed: its capture thread ends and the
// device is free. The flags and the other cells stay as they are.
void stop_voice_recognizer(VoiceRecognizer& recognizer);
// The recogniser's `awake`, then VOICE_AWAKE; true also marks activity now.
void set_recognizer_awake(VoiceRecognizer& recognizer, bool awake);
void on_audio_stream_error(const std::string& message);
// Sleeps `delay_ms`, then emits "listening" (body of a short detached thread).
void notify_listening_after(app::App* app, std::uint64_t delay_ms);

// Emits `voice-state` with a plain string payload; a failure is ignored.
void emit_voice_state(app::App* app, const char* mode);

// The first `max_bytes` bytes of `text`, moved back to a character start.
std::string cut_at_char_boundary(const std::string& text, std::size_t max_bytes);

}  // namespace qv::voice
