#pragma once
// Dictation: a short clip the page recorded (Base64 of raw 16-bit
// little-endian mono PCM at 16 kHz, 0.1 s to 20 s) turned into text on this
// computer. Dictation keeps its own loaded model, apart from the voice
// assistant's, and admits one clip at a time for the whole process: a second
// one fails at once instead of waiting.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/result.hpp"

namespace qv::voice {

inline constexpr std::size_t kDictationMinBytes = 3200;
inline constexpr std::size_t kDictationMaxBytes = 640000;
inline constexpr std::size_t kDictationMaxBase64 = 853336;

// Standard Base64 (RFC 4648 section 4) with canonical padding; none for any
// other text, non-zero trailing bits included.
std::optional<std::string> decode_base64_strict(std::string_view text);

// One float per two bytes: the little-endian signed 16-bit value / 32768.
std::vector<float> pcm16_to_f32(std::string_view pcm);

// Blocking: size and level checks, the dictation model (loaded once from
// `model_path`, then kept), recognition and the transcript filter.
Result<std::string> transcribe_dictation_pcm(std::string_view pcm, const std::string& model_path);
// The bodies the two callers run on the blocking pool.
Result<std::string> run_dictation_job(std::string_view pcm, const std::string& model_path);
// Text, or "No usable speech was recognized" for every failure.
Result<std::string> run_support_dictation_job(std::string_view pcm, const std::string& model_path);

// The page command's body: binding checks around the recognition.
Result<std::string> transcribe_remote_dictation(const std::string& business_id,
                                                const std::string& expected_binding,
                                                const std::string& pcm_base64);

// Test seam: runs on the recognising thread after each recognition, while the
// clip still holds the dictation slot. Empty: nothing.
void set_dictation_recognized_hook(std::function<void()> hook);

}  // namespace qv::voice
