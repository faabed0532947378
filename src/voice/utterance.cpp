/*
 * Takes one recorded utterance from microphone gate to reply. It is recognised and filtered,
 * checked against the assistant's own speech, handed to push-to-talk if that is on, and otherwise
 * treated by whether the assistant is awake or asleep. Asleep, it can wake the assistant directly
 * or raise a question whose answer is judged by a later utterance; awake, it is routed as a
 * command unless it repeats the last one. The waiting question and the awake state live in
 * process-wide atomics, shared with a once-a-second idle check that expires both.
 */
#include "voice/utterance.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "settings/store.hpp"
#include "util/unicode.hpp"
#include "voice/assistant.hpp"
#include "voice/console.hpp"
#include "voice/phrases.hpp"
#include "voice/speech_output.hpp"
#include "voice/spoken_answer.hpp"
#include "voice/spoken_router.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/transcript_filter.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using Json = nlohmann::json;

std::mutex observer_mutex;
UtteranceObserver observer;
std::mutex emitter_mutex;
EmitFn test_emitter;

// Guards the last routed text and its time together, so comparing with them and replacing them is
// one step.
std::mutex routed_mutex;
std::string last_routed_utterance;
std::atomic<std::uint64_t> LAST_ROUTED_AT_MS{0};

// Measured from the last time the same words were heard, not from when they were routed.
constexpr std::uint64_t kDuplicateWindowMs = 12'000;
constexpr std::uint64_t kWakeQuestionMs = 15'000;
constexpr auto kIdleSleep = std::chrono::seconds(60);
constexpr std::string_view kListening = "I'm listening.";

// Clears the flag on every way out of process_voice_utterance, early returns and exceptions
// included.
struct InProgressGuard {
    ~InProgressGuard() { UTTERANCE_IN_PROGRESS.store(false); }
};

// The words are views into the argument, which must outlive them. Bytes that do not decode count
// as part of a word.
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        bool space = false;
        // Unicode white space separates words; anything else (punctuation too) is part of one.
        while (i < s.size()) {
            std::size_t j = i;
            const char32_t c = unicode::next_code_point(s, j);
            space = c != unicode::kNotACodePoint && unicode::is_white_space(c);
            if (space) break;
            i = j;
        }
        if (i > start) out.push_back(s.substr(start, i - start));
        // Steps over the white space that ended the word; without this the outer loop would stay
        // on it for ever.
        if (space) unicode::next_code_point(s, i);
    }
    return out;
}

std::string join_words(const std::vector<std::string_view>& words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The assistant's own voice coming back through the microphone: the room
// may carry it past the end of the mute, so the text decides, not the time.
bool is_echo(const std::string& text, const std::string& lower) {
    const std::string spoken = last_spoken_text();
    // The empty check matters: an empty string is found in any text, so everything heard would
    // pass for an echo.
    if (!spoken.empty() && (spoken.find(lower) != std::string::npos || lower.find(spoken) != std::string::npos)) {
        console_line("🚫 Zera filtered: '" + text + "' matches recent TTS");
        return true;
    }
    const auto heard = words_of(lower);
    const auto said = words_of(spoken);
    // From here on an echo may be a fragment of what was said, but not have more words than it.
    if (heard.empty() || said.empty() || heard.size() > said.size()) return false;
    std::size_t count = 0;
    for (auto w : heard) {
        if (std::find(said.begin(), said.end(), w) != said.end()) ++count;
    }
    // At least 70% of the heard words must occur in the spoken text, in any order. With 10 heard,
    // 7 matches give 70 against 70 and count as an echo; 2 of 3 give 20 against 21 and do not.
    if (count * 10 < heard.size() * 7) return false;
    console_line(fmt::format("🚫 Zera filtered ({}% word match): '{}'", count * 100 / heard.size(), text));
    return true;
}

void wake(const EmitFn& emit, const Utterance& u, const std::string& text) {
    if (u.awake) u.awake->set(true);
    VOICE_AWAKE.store(true);
    CLEAR_CAPTURE_BUFFER.store(true);
    // A fresh time keeps voice_idle_check from measuring the 60 s from activity before the wake.
    if (u.last_activity) u.last_activity->set(VoiceClock::now());
    emit_voice_event(emit, "wake-word-detected", Json(text));
    emit_voice_event(emit, "voice-transcript", Json(text));
    emit_voice_event(emit, "voice-state", Json("listening"));
}

void say_listening(const EmitFn& emit, const std::string& user) {
    emit_voice_chat(emit, user, std::string(kListening));
    speak_in_configured_voice(emit, std::string(kListening));
}

// Interim utterances are ignored here, so a command is routed only once it is complete. Noise is
// dropped before the activity time is renewed and so does not keep the assistant awake.
void handle_awake(const EmitFn& emit, const Utterance& u, const std::string& text, const std::string& lower) {
    if (!u.final_utterance) return;
    const auto words = words_of(lower);
    // A bare "yes" or "ok" answers the last offer; it is not noise.
    if (words.empty() || (text.size() <= 3 && !is_affirmation(text))) {
        console_line("🚫 Filtered low-content transcript: '" + text + "'");
        return;
    }
    console_line("💬 Processing (awake mode): " + text);
    if (u.last_activity) u.last_activity->set(VoiceClock::now());
    emit_voice_event(emit, "voice-transcript", Json(text));
    {
        // Lower-cased words joined by single spaces, so case and spacing do not hide a repeat;
        // punctuation still does.
        const std::string normal = join_words(words);
        std::lock_guard lock(routed_mutex);
        const std::uint64_t now = now_ms();
        const std::uint64_t last = LAST_ROUTED_AT_MS.load();
        // If the clock has stepped back this gives 0 instead of wrapping to a huge number, and a
        // repeat still counts as recent.
        const std::uint64_t since = now > last ? now - last : 0;
        // Renewed for duplicates too, so the window slides. Words routed at 100,000 ms and
        // repeated at 111,000 are ignored; again at 120,000 they are only 9,000 ms old and are
        // ignored once more.
        LAST_ROUTED_AT_MS.store(now);
        if (normal == last_routed_utterance && since < kDuplicateWindowMs) {
            console_line("🚫 Duplicate utterance ignored: '" + text + "'");
            return;
        }
        last_routed_utterance = normal;
    }
    // Called after the lock is released, because routing blocks until a conversational answer is
    // done.
    route_spoken_command(emit, text);
    CLEAR_CAPTURE_BUFFER.store(true);
}

// Anything but a dismissal counts as a yes, and the answer may already carry the command.
void handle_wake_answer(const EmitFn& emit, const Utterance& u, const std::string& text) {
    if (is_dismissal(text)) {
        console_line("🚫 Wake misfire cancelled by user: '" + text + "'");
        emit_voice_event(emit, "voice-state", Json("sleeping"));
        return;
    }
    console_line("🔥 Wake confirmed: '" + text + "'");
    spdlog::info("[quorvel::voice] 🔥 Wake confirmed — entering awake mode.");
    wake(emit, u, text);
    const std::string command =
        std::string(unicode::trim_white_space(command_after_name(text).value_or(text)));
    // "yes" or a single word only gets the listening reply; "open the budget" is routed at once.
    if (!command.empty() && !is_affirmation(command) && words_of(command).size() >= 2) {
        console_line("🚀 Processing confirmed command: " + command);
        route_spoken_command(emit, command);
        return;
    }
    say_listening(emit, "");
}

void handle_asleep(const EmitFn& emit, const Utterance& u, std::uint64_t arrived, const std::string& text,
                   const std::string& lower) {
    // While a question is waiting, interim utterances are ignored and leave it open for the
    // complete answer.
    if (WAKE_CONFIRM_PENDING.load()) {
        if (!u.final_utterance) return;
        // Cleared before the deadline is checked: an answer that comes too late closes the
        // question and is then handled below like any other speech heard asleep.
        WAKE_CONFIRM_PENDING.store(false);
        // Timed by when the answer was heard, however long recognising it took.
        if (arrived <= WAKE_CONFIRM_DEADLINE_MS.load()) {
            handle_wake_answer(emit, u, text);
            return;
        }
    }
    const std::string wake_word = unicode::to_lower(u.wake_word);
    // A view into wake_word, reduced to the bare name: "hey tovin" becomes "tovin", so the name
    // alone also wakes the assistant.
    std::string_view name = wake_word;
    while (name.starts_with("hey ")) name.remove_prefix(4);
    name = unicode::trim_white_space(name);
    // Interim utterances are tested as well, so waking need not wait for the end of the sentence.
    // The empty checks are needed because an empty string would match everything.
    if ((!wake_word.empty() && lower.find(wake_word) != std::string::npos) ||
        (!name.empty() && lower.find(name) != std::string::npos)) {
        console_line("🔥 Wake word detected directly: '" + text + "'");
        spdlog::info("[quorvel::voice] 🔥 Direct wake word/name match — entering awake mode.");
        wake(emit, u, text);
        const auto command = command_after_name(text);
        const std::string trimmed = command ? std::string(unicode::trim_white_space(*command)) : std::string();
        if (!trimmed.empty()) {
            console_line("🚀 Processing wake command: " + trimmed);
            route_spoken_command(emit, trimmed);
        } else {
            say_listening(emit, text);
        }
        return;
    }
    if (is_possible_wake(text, name)) {
        WAKE_CONFIRM_PENDING.store(true);
        const auto first = user_first_name();
        const std::string question = first ? "Did you call me, " + *first + "?" : "Did you need me?";
        console_line("❓ Possible wake ('" + text + "') — confirming: " + question);
        emit_voice_event(emit, "voice-transcript", Json(text));
        emit_voice_event(emit, "voice-state", Json("listening"));
        emit_voice_chat(emit, text, question);
        speak_in_configured_voice(emit, question);
        // Set after the speak call returns, so that call does not use up the 15 s. If it returns
        // at 100,000 ms, an answer arriving at 115,000 still counts.
        WAKE_CONFIRM_DEADLINE_MS.store(now_ms() + kWakeQuestionMs);
        return;
    }
    console_line(u.final_utterance ? "😴 Sleeping - ignoring (no wake candidate)"
                                   : "⏳ Incremental: no wake candidate yet, still listening...");
}

// Steps after the gates, with the context lock held. Answers the filtered
// transcript for the observer.
std::string handle(const EmitFn& emit, const Utterance& u, std::uint64_t arrived) {
    if (!u.shared_context) {
        console_line("❌ No Whisper context available");
        return {};
    }
    // Held until return, so recognition, routing and replies for utterances sharing this context
    // run one after another.
    std::lock_guard lock(u.shared_context->mutex);
    if (!u.shared_context->context) {
        console_line("❌ No Whisper context available");
        return {};
    }
    auto raw = run_speech_recognizer(*u.shared_context->context, u.samples, u.sample_rate);
    if (!raw) {
        console_line("❌ Transcription error: " + raw.error());
        spdlog::error("[quorvel::voice] Transcription error: {}", raw.error());
        return {};
    }
    // Asked again because a support session may have begun while the recogniser ran.
    if (support_voice_session_active()) return {};
    const std::string text = filter_transcript(*raw);
    if (text.empty()) return {};
    const std::string heard = (u.final_utterance ? "🎤 Heard: " : "⚡ Heard: ") + text;
    console_line(heard);
    spdlog::info("[quorvel::voice] {}", heard);

    const std::string lower = unicode::to_lower(text);
    // Comes before the push-to-talk test, so an echo does not use up the push-to-talk turn.
    if (is_echo(text, lower)) return text;
    // Reads and clears the mode in one step, so one press yields one transcript. It goes to the
    // page as an event and is not routed here.
    if (PTT_MODE.exchange(false)) {
        emit_voice_event(emit, "voice-ptt-transcript", Json(text));
        emit_voice_event(emit, "voice-state", Json("sleeping"));
        return text;
    }
    if (VOICE_AWAKE.load()) {
        handle_awake(emit, u, text, lower);
    } else {
        handle_asleep(emit, u, arrived, text, lower);
    }
    return text;
}

// Returns a copy, so events are sent without holding the lock.
EmitFn emitter_for(const Utterance& u) {
    std::lock_guard lock(emitter_mutex);
    return test_emitter ? test_emitter : app_emitter(u.app);
}

}  // namespace

void set_utterance_observer(UtteranceObserver fn) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(fn);
}

void set_utterance_emitter_for_tests(EmitFn emit) {
    std::lock_guard lock(emitter_mutex);
    test_emitter = std::move(emit);
}

// Afterwards no utterance counts as a duplicate, because the stored text is empty and the compared
// one has at least one word.
void reset_routed_utterance() {
    std::lock_guard lock(routed_mutex);
    last_routed_utterance.clear();
    LAST_ROUTED_AT_MS.store(0);
}

void process_voice_utterance(Utterance u) {
    InProgressGuard guard;
    // Taken before recognition, which may be slow, so an answer to the wake question is judged by
    // when it came in.
    const std::uint64_t arrived = now_ms();
    // An utterance stopped here is not recognised, and the observer is not told of it.
    if (arrived < MIC_SUPPRESSED_UNTIL_MS.load() || IS_SPEAKING.load() ||
        support_voice_session_active())
        return;
    std::string transcript;
    try {
        // If this throws, the transcript stays empty and the observer is still called.
        transcript = handle(emitter_for(u), u, arrived);
    } catch (const std::exception& e) {
        spdlog::error("[quorvel::voice] Utterance handling failed: {}", e.what());
    }
    UtteranceObserver seen;
    {
        std::lock_guard lock(observer_mutex);
        // Copied so the call is made without the lock; an observer may then replace itself without
        // deadlock.
        seen = observer;
    }
    if (seen) seen(u, transcript);
}

void speak_in_configured_voice(const EmitFn& emit, const std::string& text) {
    speak_text(emit, text, configured_voice_id());
}

// Reads the profile afresh on each call. A line "**Name:** Sam Lee" gives "Sam"; a missing folder,
// file or name gives nothing, and the wake question then leaves the name out.
std::optional<std::string> user_first_name() {
    auto dir = settings::data_dir();
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "user-profile.md", std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view trimmed = unicode::trim_white_space(line);
        if (!trimmed.starts_with("**Name:**")) continue;
        // 9 is the length of "**Name:**".
        const std::string_view rest = unicode::trim_white_space(trimmed.substr(9));
        // A name line left blank does not end the search; a later one may be filled in.
        if (rest.empty()) continue;
        const auto words = words_of(rest);
        if (!words.empty()) return std::string(words.front());
    }
    return std::nullopt;
}

// False tells the monitor to stop; being asleep is no reason to, since a wake question can still
// time out. That deadline is compared with now_ms(), the idle time with the `now` passed in.
bool voice_idle_check(const EmitFn& emit, const SharedFlag& running, const SharedFlag& awake,
                      const SharedTime& last_activity, VoiceClock::time_point now) {
    if (!running || !running->get()) return false;
    const std::uint64_t deadline = WAKE_CONFIRM_DEADLINE_MS.load();
    const std::uint64_t wall = now_ms();
    // A deadline of 0 means none has been set yet, so the question is left open.
    if (WAKE_CONFIRM_PENDING.load() && deadline != 0 && wall != 0 && wall > deadline) {
        WAKE_CONFIRM_PENDING.store(false);
        console_line("😶 Wake confirmation timed out — misfire, back to sleep");
        emit_voice_event(emit, "voice-state", Json("sleeping"));
    }
    if (!awake || !awake->get()) return true;
    if (last_activity && now - last_activity->get() > kIdleSleep) {
        console_line("😴 No activity for 60s - going back to sleep mode");
        spdlog::info("[quorvel::voice] Auto-sleep: No activity for 60 seconds, entering sleep mode");
        // Both flags change together, as in wake: this check reads the session's flag, while
        // utterance handling reads the global one.
        awake->set(false);
        VOICE_AWAKE.store(false);
        emit_voice_event(emit, "voice-state", Json("sleeping"));
    }
    return true;
}

// Blocks its thread until `running` is cleared or null. It sleeps before each check, so a stop or
// a timeout is noticed about a second late at most.
void voice_idle_monitor(app::App* app, SharedFlag running, SharedFlag awake, SharedTime last_activity) {
    const EmitFn emit = app_emitter(app);
    do {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } while (voice_idle_check(emit, running, awake, last_activity, VoiceClock::now()));
}

}  // namespace qv::voice
