#pragma once
// The desktop side of the support desk: questions, history, feedback and
// insights live in the backend bundle ("support-desk-*" operations, each with
// one text and the program's version); answers are spoken as MP3 and
// dictation is recognised on this computer. Every backend reply is one JSON
// document, handed to the page unchanged, a failed envelope included.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::support_desk {

inline constexpr std::string_view kAppVersion = QV_APP_VERSION;
inline constexpr std::size_t kQuestionMaxBytes = 20000;
inline constexpr std::size_t kFeedbackMaxBytes = 1000;
inline constexpr std::size_t kSpeechMaxChars = 1000;

// The blocking bodies; each answers the reply's JSON text (trimmed of the
// white space around the one document) or the failure sentence.
Result<std::string> ask_support_desk(const std::string& question_json);
Result<std::string> read_support_desk_history();
Result<std::string> send_support_feedback(const std::string& feedback_json);
Result<std::string> read_support_desk_insights();

// "Support voice opening is too long" for a text that is blank (Unicode white
// space) or has more than 1,000 Unicode scalar values.
Result<void> check_speech_text(std::string_view text);

// The dictation checks before any model work: the Base64 length, strict
// Base64, the clip length. The clip's bytes.
Result<std::string> decode_dictation_clip(std::string_view pcm_base64);

}  // namespace qv::support_desk
