/*
 * Answers a spoken text with one conversational turn and passes it on as a chat event and as
 * speech. Weather and local time are gathered first; then the local bridge is asked over HTTP and
 * its answer is read line by line, while a detached thread speaks the sentences from a shared
 * channel. When the bridge gives nothing usable, one backend run answers instead, and a fixed
 * apology follows if that fails too. A process-wide flag remembers whether the last bridge answer
 * offered to do something, so a later plain "yes" can be sent with tools enabled.
 */
#include "voice/spoken_answer.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/bridge.hpp"
#include "backend/runner.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/thread.hpp"
#include "settings/bridge_token.hpp"
#include "settings/runtime_mode.hpp"
#include "util/http_client.hpp"
#include "util/unicode.hpp"
#include "voice/console.hpp"
#include "voice/phrases.hpp"
#include "voice/speech_output.hpp"
#include "voice/text_channel.hpp"

namespace qv::voice {
namespace {

using Json = nlohmann::json;

// Atomic because the setter and getter below may be called from other threads. The bridge path
// rewrites it after each answer it accepts; the cold-spawn path leaves it as it was.
std::atomic<bool> action_context{false};

// Tried in this order, not in the order of the text. The closing blank is part of each phrase, so
// what follows a match is the place itself.
constexpr std::string_view kWeatherPhrases[] = {"weather in ",     "weather for ", "weather at ",
                                                "forecast in ",    "forecast for ", "temperature in ",
                                                "temperature for ", "temp in ",     "temp for "};
constexpr std::string_view kWeatherWords[] = {"weather",     "rain",     "hot",    "cold",  "snow",
                                              "temperature", "forecast", "sunny",  "cloudy"};
// Matched anywhere in the lower-cased text, so entries must be lower case. A trailing blank keeps
// an entry from matching a longer word: "find " is not in "finding it".
constexpr std::string_view kActionPhrases[] = {
    "check",     "look up",   "lookup",      "pull up",    "pull my",      "pull the",   "find ",
    "search",    "send",      "email",       "schedule",   "book ",        "create",     "delete",
    "remove",    "update",    "add ",        "draft",      "post ",        "publish",    "open ",
    "run ",      "generate",  "make a",      "set up",     "set a",        "remind",     "calendar",
    "fetch",     "how many",  "how much",    "what's my",  "whats my",     "what is my", "account",
    "balance",   "invoice",   "order",       "campaign",   "list my",      "show me",    "look at",
    "read my",   "my inbox",  "my emails",   "my schedule", "watch ",      "review ",    "summarize",
    "summarise", "analyze",   "analyse",     "transcribe", "transcript",   "delegate",   "have razid",
    "have dezez", "the video", "this video", "screenshot", "reel",         "take a picture"};
constexpr std::string_view kOfferPhrases[] = {
    "want me to", "would you like me to", "shall i",     "should i",         "do you want",   "i'll ",
    "i will ",    "i'm going to",         "i am going to", "let me ",        "i can ",        "on it",
    "i'll have",  "i will have",          "i'll task",   "i'll get",         "ready to",      "start that",
    "kick off",   "is now reviewing",     "is reviewing", "working on",      "i'll wait for", "once you confirm",
    "just say",   "want me"};

// Plain substring search without word boundaries. The array is taken by reference so its length N
// is deduced and a table can grow without a separate count.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&phrases)[N]) {
    for (auto p : phrases) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}

// Takes off any run of closing marks, so "paris?!" gives "paris". A text of marks alone becomes
// empty, which the callers treat as no place. The result is a view into the caller's string.
std::string_view strip_end_marks(std::string_view s) {
    while (!s.empty() && (s.back() == '!' || s.back() == '.' || s.back() == '?')) s.remove_suffix(1);
    return s;
}

std::string trim(std::string_view s) { return std::string(unicode::trim_white_space(s)); }

// The bridge's answer; false when the cold-spawn path must answer instead.
bool bridge_answer(const EmitFn& emit, const std::string& utterance, const Json& request, bool tools) {
    // Once the stream has started, nothing may go back to the fallback after a sentence was handed
    // over, or the user would hear two answers. Before that, every failure returns false with a
    // console line.
    const std::uint16_t port = bridge::current_bridge_port();
    auto token = settings::read_bridge_admin_token();
    if (!token) {
        console_line("Voice-chat bridge unavailable: " + token.error());
        return false;
    }
    http::ClientOptions options;
    // The request goes to plain http on the loopback address, so https cannot be required, and a
    // configured proxy must not receive it.
    options.https_only = false;
    options.no_proxy = true;
    // The limit is for the whole exchange, streaming included: 180 seconds when tools may run, 90
    // otherwise.
    options.total_timeout = std::chrono::seconds(tools ? 180 : 90);
    auto client = http::Client::create(options);
    if (!client) {
        console_line("⚠️ voice-chat bridge unreachable (" + client.error() + ") — falling back");
        return false;
    }

    // Shared ownership, because the detached speaking thread may still be reading sentences after
    // this function has returned.
    auto sentences = std::make_shared<SentenceChannel>();
    bool started = false;
    bool spoke = false;
    bool errored = false;
    std::string answer;
    std::string pending;
    int status = 0;
    // Handles one line of the body as one JSON object. Blank lines, invalid JSON (parsed without
    // exceptions) and values that are not objects are skipped. A line counts as one kind only,
    // checked in the order sentence, text, error.
    auto handle_line = [&](std::string_view raw) {
        const std::string line = trim(raw);
        if (line.empty()) return;
        const Json value = Json::parse(line, nullptr, false);
        if (!value.is_object()) return;
        if (auto it = value.find("sentence"); it != value.end() && it->is_string()) {
            const std::string sentence = it->get<std::string>();
            console_line("🗣️ (stream) " + sentence);
            sentences->send(sentence);
            spoke = true;
        } else if (auto t = value.find("text"); t != value.end() && t->is_string()) {
            // Replaces any earlier text, so the last text line is the answer shown in the chat.
            answer = t->get<std::string>();
        } else if (auto e = value.find("error"); e != value.end() && e->is_string()) {
            console_line("❌ voice-chat error: " + e->get<std::string>());
            spdlog::warn("[quorvel::voice] voice-chat error: {}", e->get<std::string>());
            errored = true;
        }
    };
    const std::string body = request.dump();
    const auto exchange = client->post(
        fmt::format("http://127.0.0.1:{}/api/voice-chat", port),
        {"Content-Type: application/json", "X-Dravik-Admin-Token: " + *token}, body,
        [&](const http::ResponseHead& head) {
            // The status is kept before the range check, so that the message below can name it.
            // Outside 200 to 299 no thread is started and `started` stays false, which leads to
            // the fallback.
            status = head.status;
            if (status < 200 || status > 299) return false;
            started = true;
            // Started only after a good status, and before the body is read, so sentences can be
            // spoken while later ones still arrive. The configured voice is read here once for the
            // whole stream.
            platform::start_detached_thread(
                [sentences, emit, voice = configured_voice_id()] { speak_sentence_stream(sentences, emit, voice); });
            return true;
        },
        [&](std::string_view piece) {
            // Pieces may end anywhere, so bytes wait in `pending` until a newline completes a
            // line. A piece ending in {"te and a next one starting with xt":"Hi"} and a newline
            // are handled together as one object. One piece can also hold several lines, hence the
            // loop.
            pending.append(piece);
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                handle_line(std::string_view(pending).substr(0, nl));
                pending.erase(0, nl + 1);
            }
            return true;
        });
    if (!started) {
        // A status means the bridge replied but refused; without one it was not reached or ran out
        // of time.
        if (exchange.head && status != 0) {
            console_line(fmt::format("⚠️ voice-chat bridge returned {} — falling back", status));
        } else {
            const std::string error = exchange.timed_out ? "timed out" : exchange.error;
            console_line("⚠️ voice-chat bridge unreachable (" + error + ") — falling back");
        }
        return false;
    }
    // A body cut short still ends the reading; its last whole line counts.
    if (exchange.completed && !pending.empty()) handle_line(pending);
    // Tells the speaking thread that no more sentences will come. It stands before the returns
    // below, so the channel is closed for the fallback case as well.
    sentences->close();
    // A spoken sentence settles the request even if an error came later. With nothing spoken, an
    // error or a missing text sends the request to the fallback, and the flag keeps its old value.
    if (!spoke && (errored || answer.empty())) return false;
    // An answer with "Want me to draft it?" sets the flag. One without an offer, or no final text,
    // clears it, so an offer lasts for one accepted answer.
    action_context.store(!answer.empty() && has_offer(unicode::to_lower(answer)));
    if (!answer.empty()) emit_voice_chat(emit, utterance, answer);
    return true;
}

// Needs a reply that parses, has `success` exactly true and holds a non-blank string in
// data.response. Everything else, a failed run included, reaches the apology at the end, so the
// user gets some answer in each case. The chat message goes out before the speaking.
void cold_spawn_answer(const EmitFn& emit, const std::string& utterance, const std::string& prompt) {
    console_line("↩️ Falling back to cold-spawn voice path");
    auto reply = backend::run_node_api({"send-agent-message", "default", "general", prompt, ""});
    if (reply) {
        const Json value = Json::parse(*reply, nullptr, false);
        if (value.is_object() && value.value("success", Json()) == Json(true)) {
            const auto data = value.find("data");
            if (data != value.end() && data->is_object()) {
                const auto response = data->find("response");
                if (response != data->end() && response->is_string() && !trim(response->get<std::string>()).empty()) {
                    emit_voice_chat(emit, utterance, response->get<std::string>());
                    speak_text(emit, response->get<std::string>(), configured_voice_id());
                    return;
                }
            }
        }
    }
    emit_voice_chat(emit, utterance, std::string(kVoiceErrorAnswer));
    speak_text(emit, std::string(kVoiceErrorAnswer), configured_voice_id());
}

}  // namespace

// An empty emitter is allowed and does nothing. Exceptions from the emitter stop here, so a page
// that cannot be reached does not break off the speaking or routing around it.
void emit_voice_event(const EmitFn& emit, const std::string& event, const Json& payload) {
    if (!emit) return;
    try {
        emit(event, payload);
    } catch (...) {
    }
}

void emit_voice_chat(const EmitFn& emit, const std::string& user, const std::string& answer) {
    emit_voice_event(emit, "voice-chat-message", Json{{"userMessage", user}, {"aiResponse", answer}});
}

bool voice_action_context() { return action_context.load(); }
void set_voice_action_context(bool value) { action_context.store(value); }

// "What's the weather in Paris?" matches "weather in " and gives "paris". The place comes back
// lower-cased, because the search runs on the lower-cased copy.
std::optional<std::string> weather_place(std::string_view utterance) {
    const std::string lower = unicode::to_lower(utterance);
    const std::string_view text = lower;
    for (auto phrase : kWeatherPhrases) {
        const auto at = text.find(phrase);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = strip_end_marks(text.substr(at + phrase.size()));
        // Only end marks were removed so far, so a rest of blanks is not empty here and gives an
        // empty place after trimming. A rest of marks alone lets the next phrase try.
        if (!rest.empty()) return trim(rest);
    }
    // For questions without a fixed phrase: "will it rain in Oslo?" has a weather word, and the
    // text after the first " in " gives "oslo". The 4 is the length of " in ".
    const auto in = text.find(" in ");
    if (in != std::string_view::npos && contains_any(text, kWeatherWords)) {
        const std::string_view rest = strip_end_marks(text.substr(in + 4));
        if (!rest.empty()) return trim(rest);
    }
    return std::nullopt;
}

// Works on UTF-8 bytes, so "são paulo" becomes "/s%C3%A3o+paulo". A "/" or "?" in the place is
// escaped too and cannot start a new path segment or query. The loop variable is unsigned so that
// bytes above 127 print as two hex digits and not as negative numbers.
std::string weather_path(std::string_view place) {
    std::string out = "/";
    for (unsigned char c : place) {
        if (c == ' ') {
            out += '+';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~' || c == ',') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::optional<std::string> fetch_weather(const std::string& place) {
    console_line("🌤️ Fetching weather for: " + place);
    auto base = platform::get_env("QV_WEATHER_SERVICE_URL");
    if (!base || trim(*base).empty()) {
        console_line("⚠️ Weather fetch failed: set QV_WEATHER_SERVICE_URL to the weather service's https address");
        return std::nullopt;
    }
    // Closing slashes go because weather_path supplies its own leading one.
    std::string root = trim(*base);
    while (root.ends_with('/')) root.pop_back();
    http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(30);
    if (auto ca = platform::get_env("QV_WEATHER_CA_FILE")) options.ca_file = *ca;
    // Replaces the 30 seconds above with milliseconds: "5000" means 5 seconds. When std::stoul
    // throws, as for "abc", the 30 seconds stay.
    if (auto t = platform::get_env("QV_WEATHER_TIMEOUT_MS")) {
        try {
            options.total_timeout = std::chrono::milliseconds(std::stoul(*t));
        } catch (...) {
        }
    }
    auto client = http::Client::create(options);
    if (!client) {
        console_line("⚠️ Weather fetch failed: " + client.error());
        return std::nullopt;
    }
    int status = 0;
    std::string body;
    const auto exchange = client->get(
        root + weather_path(place) + "?format=%C+%t+%h+%w",
        [&](const http::ResponseHead& head) {
            // The body is accepted for every status; the status is judged after the exchange.
            status = head.status;
            return true;
        },
        [&](std::string_view piece) {
            body.append(piece);
            // Asks for no more data once 65536 bytes have been gathered, which bounds the memory
            // used.
            return body.size() < 64 * 1024;
        });
    // A body that arrived only in part is dropped here, not used as weather text.
    if (!exchange.completed) {
        console_line("⚠️ Weather fetch failed: " + (exchange.timed_out ? std::string("timed out") : exchange.error));
        return std::nullopt;
    }
    if (status < 200 || status > 299) return std::nullopt;
    const std::string text = trim(body);
    if (text.empty() || text.find("Unknown location") != std::string::npos) return std::nullopt;
    console_line("🌤️ Weather data: " + text);
    return text;
}

// The lower-cased temporary lives until the end of the full expression, so the view passed on
// stays valid during the search.
bool has_action_intent(std::string_view utterance) { return contains_any(unicode::to_lower(utterance), kActionPhrases); }

bool has_offer(std::string_view answer) { return contains_any(unicode::to_lower(answer), kOfferPhrases); }

std::string time_text(std::chrono::system_clock::time_point at, std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    // The offset rather than the zone's abbreviation, which is ambiguous and
    // on some systems missing.
    const std::tm local = fmt::gmtime(system_clock::to_time_t(at + utc_offset));
    // The sign is printed on its own, so the parts must come from the absolute value. An offset of
    // -12600 seconds gives 12600, then 3 hours and 30 minutes, printed as "-03:30". Odd seconds
    // are dropped.
    const long long off = utc_offset.count() < 0 ? -utc_offset.count() : utc_offset.count();
    return fmt::format("{:%A, %B %d, %Y %I:%M %p} {}{:02}:{:02}", local,
                       utc_offset.count() < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string local_time_text() {
    const auto now = std::chrono::system_clock::now();
    return time_text(now, platform::local_utc_offset(now));
}

// The instructions and `extra` stand inside the square brackets and the utterance after them.
// `extra` is either empty or begins with its own blank, so it is joined without one.
std::string cold_spawn_prompt(const std::string& ai_name, const std::string& time, const std::string& extra,
                              const std::string& utterance) {
    return "[Voice assistant mode. Your name is " + ai_name + ". Current local time: " + time +
           ". This is a live spoken conversation. Reply with exactly one short conversational turn, then wait. "
           "Maximum 2 sentences and 240 characters. Ask at most one question. No lists, no menus, no bullets, no "
           "markdown, no delegation pitch, no multi-option suggestions, no full plan. If the user wants a marketing "
           "plan, ask one basic intake question such as what kind of business it is." +
           extra + "] " + utterance;
}

void answer_spoken_request(const EmitFn& emit, const std::string& utterance, const std::string& ai_name) {
    console_line("🔍 Searching for answer...");
    const std::string time = local_time_text();
    std::string extra;
    if (auto place = weather_place(utterance)) {
        // A failed fetch leaves `extra` empty and the question is still answered, just without
        // live data.
        if (auto weather = fetch_weather(*place)) extra = " [Live weather data for " + *place + ": " + *weather + "]";
    }
    const bool affirmed = is_affirmation(utterance);
    // Read before the bridge is asked, since an accepted answer overwrites the flag.
    const bool in_context = action_context.load();
    const bool intent = has_action_intent(utterance);
    // After an offer, "yes" alone turns tools on; the same "yes" without an offer does not. An
    // action phrase turns them on in either case.
    const bool tools = intent || (in_context && affirmed);
    if (in_context && affirmed) {
        console_line("🛠️ Affirmation in action context — routing to tool-enabled agent");
    } else if (intent) {
        console_line("🛠️ Action intent detected — routing to tool-enabled agent");
    }
    if (settings::read_runtime_mode()) {
        const Json request{{"message", utterance}, {"aiName", ai_name}, {"time", time}, {"extra", extra}, {"tools", tools}};
        if (bridge_answer(emit, utterance, request, tools)) return;
    }
    // Reached when the runtime mode check is false or the bridge gave no usable answer. The tools
    // choice is not passed on here.
    cold_spawn_answer(emit, utterance, cold_spawn_prompt(ai_name, time, extra, utterance));
}

}  // namespace qv::voice
