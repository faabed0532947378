#pragma once
// The conversational answer to an utterance the router did not claim: the
// local time and live weather as context, the bridge's streamed voice chat
// (sentences spoken as they arrive) while local workers may run, else one
// agent run through the backend, else an apology.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "voice/audio_playback.hpp"

namespace qv::voice {

inline constexpr std::string_view kVoiceErrorAnswer =
    "I couldn't finish that voice request. Please try in chat for details.";

// Emits to the page; a failed emission is dropped.
void emit_voice_event(const EmitFn& emit, const std::string& event, const nlohmann::json& payload);
// `voice-chat-message` {userMessage, aiResponse}.
void emit_voice_chat(const EmitFn& emit, const std::string& user, const std::string& answer);

// Blocks until the answer is shown and, on the backend path, its speaking
// has started.
void answer_spoken_request(const EmitFn& emit, const std::string& utterance, const std::string& ai_name);

// The pieces, for tests.
// The place whose weather the utterance asks about: none, or a possibly
// empty place.
std::optional<std::string> weather_place(std::string_view utterance);
// "/" and the place with blanks as "+", other characters percent-escaped.
std::string weather_path(std::string_view place);
// The trimmed weather text, none for a failed fetch, a non-2xx answer, an
// empty body or "Unknown location". The service's address is the setting
// QV_WEATHER_SERVICE_URL (https).
std::optional<std::string> fetch_weather(const std::string& place);
// An action phrase in the utterance.
bool has_action_intent(std::string_view utterance);
// An offer phrase in the answer.
bool has_offer(std::string_view answer);
// "%A, %B %d, %Y %I:%M %p" of the local clock and its offset from UTC
// ("+05:30"), at `at` or now.
std::string time_text(std::chrono::system_clock::time_point at, std::chrono::seconds utc_offset);
std::string local_time_text();
std::string cold_spawn_prompt(const std::string& ai_name, const std::string& time, const std::string& extra,
                              const std::string& utterance);
// The process-wide action-context flag.
bool voice_action_context();
void set_voice_action_context(bool value);

}  // namespace qv::voice
