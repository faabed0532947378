#pragma once
// The spoken-command router: one utterance of the awake assistant becomes a
// page to show, a section to expand, the hearing check's answer, or a
// conversational answer (spoken_answer.hpp). Never fails towards its
// caller: every outcome is an event, a spoken reply or a console line.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/audio_playback.hpp"

namespace qv::app {
class App;
}

namespace qv::voice {

inline constexpr std::string_view kDefaultAiName = "Tovin";
inline constexpr std::string_view kHearingAnswer = "I can hear you. Are you ready to build the marketing plan?";

// Blocks until the routing, and a conversational answer, is done.
void route_spoken_command(app::App* app, const std::string& text);
void route_spoken_command(const EmitFn& emit, const std::string& text);

// The words after the assistant's name ("hey NAME", then NAME), as received.
std::optional<std::string> command_after_name(std::string_view text);
std::optional<std::string> command_after_name(std::string_view text, std::string_view name);

// `aiName` of config.json when it is non-empty text, else "Tovin"; read
// afresh each time.
std::string configured_ai_name();

// Tests see the hand-off to the conversational answer instead (empty: the
// real answer).
using SpokenAnswerer = std::function<void(const EmitFn&, const std::string& text, const std::string& ai_name)>;
void set_spoken_answerer_for_tests(SpokenAnswerer answerer);

// The page's name of a page or section id; an unknown id is its own name.
std::string section_display_name(std::string_view id);

// The ids the router can send the page to, in table order: views of
// `qv-navigate` and sections of `qv-expand-section`.
std::vector<std::string> navigation_view_ids();
std::vector<std::string> navigation_section_ids();

}  // namespace qv::voice
