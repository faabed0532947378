#pragma once
// Smaller uses of speech beside the assistant's own: a voice preview that
// plays a sample and returns when it has finished, the guide introduction
// spoken through speak_text, and support-desk answers as MP3 bytes in a
// fixed voice. None of them takes the speech lock or touches the voice flags.
#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "voice/audio_playback.hpp"

namespace qv::voice {

inline constexpr std::size_t kGuideCharLimit = 1000;
inline constexpr std::string_view kSupportVoice = "en-US-JennyNeural";
inline constexpr std::chrono::seconds kSupportVoiceLimit{25};
inline constexpr std::size_t kSupportAudioMin = 100;
inline constexpr std::size_t kSupportAudioMax = 4u * 1024 * 1024;

// "Preview played", or the failure's sentence.
Result<std::string> preview_voice(const std::string& voice_id, const std::string& text);
// Refuses a text of more than 1,000 characters; otherwise speaks it in the
// configured voice and returns at once.
Result<void> speak_guide(const EmitFn& emit, const std::string& text);

// The MP3 bytes, or the sentence; the child may run for `limit` (tests
// shorten it).
Result<std::string> synthesize_support_voice(const std::string& text,
                                             std::chrono::milliseconds limit = kSupportVoiceLimit);
// {audioBase64, mimeType "audio/mpeg"} for the support desk.
Result<nlohmann::json> synthesize_support_speech(const std::string& text);

}  // namespace qv::voice
