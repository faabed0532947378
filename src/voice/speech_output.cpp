/*
 * Speaks text by synthesising MP3 files, playing them and deleting them, one speaker at a time
 * under a process-wide lock. A whole text is cleaned and the microphone muted on the caller's
 * thread, then a detached worker makes and plays one file. A stream of sentences uses two threads
 * joined by a channel of file paths, so one sentence can play while the next is made. Both set the
 * shared speaking and muting flags first and end in `release_microphone`, which undoes them.
 */
#include "voice/speech_output.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/thread.hpp"
#include "settings/store.hpp"
#include "util/text.hpp"
#include "util/utf8_prefix.hpp"
#include "util/unicode.hpp"
#include "voice/console.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace {

constexpr auto kLockStep = std::chrono::milliseconds(75);
constexpr auto kLockWait = std::chrono::seconds(4);
constexpr auto kAfterPlayback = std::chrono::milliseconds(200);
constexpr std::uint64_t kMsPerWord = 400;
// At 400 ms a word this is reached at 50 words; longer texts do not raise the first estimate
// further.
constexpr std::uint64_t kPreMuteCap = 20000;

// Held from before synthesis until the microphone is released, not just while a file plays.
std::mutex& speech_lock() {
    static std::mutex mu;
    return mu;
}

struct LastSpoken {
    std::mutex mu;
    std::string text;
};
LastSpoken& last_spoken() {
    static LastSpoken s;
    return s;
}

std::uint64_t word_count(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = unicode::next_code_point(text, i);
        // Bytes that form no code point count as part of a word, so broken text still yields a
        // count.
        bool space = c != unicode::kNotACodePoint && unicode::is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// Drops text between single stars, stars included: "*sighs* Hello" becomes " Hello". It must run
// before the stars themselves are erased, or the directions would be read aloud.
std::string remove_stage_directions(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '*' && i + 1 < text.size() && text[i + 1] != '*') {
            std::size_t close = text.find('*', i + 1);
            // An opening star without a partner is no direction, so the rest of the text is kept.
            if (close == std::string_view::npos) {
                out.append(text.substr(i));
                break;
            }
            i = close + 1;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

void emit_event(const EmitFn& emit, const char* event, const Json& payload) {
    if (emit) emit(event, payload);
}

void emit_started(const EmitFn& emit, const fs::path& audio) {
    // The estimate comes from the file's size, so the file must be completely written by now.
    emit_event(emit, "speaking-started", Json{{"duration_ms", estimated_duration_ms(file_size_or_zero(audio))}});
}

bool start_thread(std::function<void()> fn) { return platform::start_detached_thread(std::move(fn)); }

// The end of every speaker: flush the microphone side and tell the page.
void release_microphone(const EmitFn& emit, std::uint64_t tail_ms) {
    // The flush request and the muted tail are set before the speaking flag drops, so a listener
    // that sees speech ended already finds both in place.
    FLUSH_AFTER_SPEECH.store(true);
    raise_mic_suppressed_until(now_ms() + tail_ms);
    IS_SPEAKING.store(false);
    notify_listening_after(emit, tail_ms);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Old speech files of earlier runs; the current one stays.
void sweep_speech_files(const fs::path& dir, const std::string& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        // Only MP3 files with the speech prefix go; offline WAV files and anything else in the
        // folder stay.
        if (name == keep || name.rfind("tovin_speech_", 0) != 0) continue;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".mp3") != 0) continue;
        remove_quietly(it->path());
    }
}

void speak_text_worker(EmitFn emit, std::string text, std::string voice) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(speech_lock(), std::defer_lock);
    // Polls every 75 ms and gives up after about 4 s, so that a request does not speak long after
    // it was made.
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() - started > kLockWait) {
            console_line("⏭️  Still speaking after wait - skipping overlapping TTS request");
            // Leaves the flags alone: the speaker that holds the lock clears them when it ends.
            return;
        }
        std::this_thread::sleep_for(kLockStep);
    }

    bool made = false;
    fs::path audio;
    const std::string name = "tovin_speech_" + std::to_string(now_ms()) + ".mp3";
    if (auto dir = speech_dir()) {
        // Sweeping under the speech lock means that the other speakers' files cannot be waiting or
        // playing.
        sweep_speech_files(*dir, name);
        if (auto file = reserve_speech_file(name)) {
            audio = *file;
            made = synthesize_speech(text, voice, audio);
        }
    }
    if (made) {
        console_line("✅ Audio generated, playing...");
        emit_started(emit, audio);
        play_audio_file(audio);
        emit_event(emit, "speaking-ended", Json("done"));
        std::this_thread::sleep_for(kAfterPlayback);
    } else {
        console_line("⚠️ Speech skipped (TTS generation failed)");
        emit_event(emit, "tts-setup-error", Json(std::string(kTtsSetupErrorText)));
    }
    // The file was reserved before synthesis, so it exists after a failure too; an empty path
    // means that none was reserved.
    if (!audio.empty()) remove_quietly(audio);

    // After playback this adds to the pause above, 400 ms in all; after a failure it is the only
    // one.
    std::this_thread::sleep_for(kAfterPlayback);
    // With a wake question open the user is about to answer, so the microphone comes back slightly
    // sooner.
    const std::uint64_t tail = WAKE_CONFIRM_PENDING.load() ? 600 : 700;
    release_microphone(emit, tail);
    console_line("🎙️ Microphone unmuted (buffer flushed)");
}

// The producing half of a sentence stream. A sentence that cannot be synthesised is skipped and
// the stream goes on; each finished file passes to the player, which deletes it.
void synthesize_sentence_stream(const std::shared_ptr<SentenceChannel>& sentences,
                                const std::shared_ptr<Channel<fs::path>>& paths, const std::string& voice) {
    std::string spoken;
    while (auto sentence = sentences->receive()) {
        std::string cleaned = clean_text_for_speech(*sentence);
        // A sentence such as "*sighs*" has nothing left to say.
        if (cleaned.empty()) continue;
        spoken += cleaned;
        spoken += ' ';
        // Holds the whole stream so far, not just this sentence, and is set before the sentence
        // can be heard.
        set_last_spoken(unicode::to_lower(spoken));
        // Five words keep the microphone muted until 4 s from now: 2000 ms plus 5 times 400.
        raise_mic_suppressed_until(now_ms() + 2000 + std::max<std::uint64_t>(word_count(cleaned), 1) * kMsPerWord);
        auto file = reserve_speech_file("tovin_speech_" + std::to_string(now_ns()) + ".mp3");
        if (!file) continue;
        if (!synthesize_speech(cleaned, voice, *file)) {
            remove_quietly(*file);
            continue;
        }
        // A refused path has no player to delete its file, so that happens here.
        if (!paths->send(*file)) {
            remove_quietly(*file);
            break;
        }
    }
    // Ends the player's receive loop, which would otherwise wait for another path.
    paths->close();
}

void discard(const std::shared_ptr<SentenceChannel>& sentences) {
    while (sentences->receive()) {
    }
}

}  // namespace

EmitFn app_emitter(app::App* app) {
    return [app](const std::string& event, const Json& payload) {
        // The pointer is compared with the running application before it is used, so an
        // application that has gone is not called.
        if (app && app::current() == app) app->emit(event, payload);
    };
}

bool is_voice_enabled() {
    auto config = settings::load_config_value();
    // A configuration that is missing or cannot be read leaves the voice on.
    if (!config || !config->is_object()) return true;
    auto it = config->find("voiceEnabled");
    return !(it != config->end() && it->is_boolean() && !it->get<bool>());
}

std::string configured_voice_id() {
    auto config = settings::load_config_value();
    if (config && config->is_object()) {
        auto it = config->find("voiceId");
        if (it != config->end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    return std::string(kDefaultVoice);
}

std::string cap_speech_text(std::string_view text) {
    if (text.size() <= kSpeechByteCap) return std::string(text);
    // Every character that begins before the cap stays whole.
    std::size_t end = kSpeechByteCap;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string_view cut = text.substr(0, end);
    // Ends on a whole sentence where possible: if the last such mark is at byte 1400, 1401 bytes
    // remain. Without one, the whole capped text is kept.
    std::size_t last = cut.find_last_of(".!?");
    if (last != std::string_view::npos) cut = cut.substr(0, last + 1);
    return std::string(cut);
}

// Strips markup that would be read aloud and turns line breaks into sentence ends: "# Title\nsome
// `code`" becomes "Title. some code".
std::string clean_text_for_speech(std::string_view text, bool remove_directions) {
    std::string s = remove_directions ? remove_stage_directions(text) : std::string(text);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\n')
            out += ". ";
        else if (c != '\r')
            out.push_back(c);
    }
    qv::text::erase_all(out, "**");
    qv::text::erase_all(out, "*");
    qv::text::erase_all(out, "#");
    qv::text::erase_all(out, "`");
    for (char& c : out)
        if (c == '"') c = '\'';
    return std::string(unicode::trim_white_space(out));
}

std::uint64_t estimated_duration_ms(std::uint64_t size_bytes) {
    // Counts 2000 bytes as one second, so 24000 bytes give 12000 ms.
    return static_cast<std::uint64_t>(static_cast<double>(size_bytes) / 2000.0 * 1000.0);
}

void set_last_spoken(const std::string& lower) {
    std::lock_guard lock(last_spoken().mu);
    last_spoken().text = lower;
}

std::string last_spoken_text() {
    std::lock_guard lock(last_spoken().mu);
    return last_spoken().text;
}

void notify_listening_after(const EmitFn& emit, std::uint64_t delay_ms) {
    start_thread([emit, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        emit_event(emit, "voice-state", Json("listening"));
    });
}

namespace {
std::mutex test_speaker_mutex;
SpeakerForTests test_speaker;
}  // namespace

void set_speaker_for_tests(SpeakerForTests speaker) {
    std::lock_guard lock(test_speaker_mutex);
    test_speaker = std::move(speaker);
}

void speak_text(const EmitFn& emit, const std::string& text, const std::string& voice) {
    {
        // The test speaker runs with this mutex held, so it must not call back into `speak_text`
        // or replace itself. It receives the raw text, even when the voice is off.
        std::lock_guard lock(test_speaker_mutex);
        if (test_speaker) {
            test_speaker(text, voice);
            return;
        }
    }
    if (!is_voice_enabled()) {
        console_line("🔇 Voice is muted — skipping TTS");
        return;
    }
    // The cap counts raw bytes, markup included. Directions are not removed here: "*sighs*" is
    // spoken as "sighs".
    const std::string cleaned = clean_text_for_speech(cap_speech_text(text), /*remove_stage_directions=*/false);
    console_line("🔊 Speaking (neural): " + std::string(text::utf8_prefix(cleaned, 80)) + "...");
    // Set on the caller's thread, together with the muting below, so the microphone side is off
    // before the worker makes any sound.
    IS_SPEAKING.store(true);
    emit_event(emit, "voice-state", Json("speaking"));
    set_last_spoken(unicode::to_lower(cleaned));

    const std::uint64_t words = std::max<std::uint64_t>(word_count(cleaned), 1);
    // Ten words hold for 4000 + 2000 = 6000 ms, or 4600 with a wake question open; a hundred words
    // stop at 20000 + 2000.
    const std::uint64_t hold =
        std::min(words * kMsPerWord, kPreMuteCap) + (WAKE_CONFIRM_PENDING.load() ? 600 : 2000);
    MIC_SUPPRESSED_UNTIL_MS.store(now_ms() + hold);
    console_line("🔇 Pre-muting audio for ~" + fmt::format("{}", static_cast<double>(hold) / 1000.0) +
                 "s during TTS");

    if (!start_thread([emit, cleaned, voice] { speak_text_worker(emit, cleaned, voice); })) {
        // No thread: nothing will speak, so undo what the speaker would have.
        console_line("⚠️ Speech skipped (TTS generation failed)");
        emit_event(emit, "tts-setup-error", Json(std::string(kTtsSetupErrorText)));
        release_microphone(emit, 700);
    }
}

void speak_sentence_stream(std::shared_ptr<SentenceChannel> sentences, const EmitFn& emit,
                           const std::string& voice) {
    if (!is_voice_enabled()) {
        // Takes and drops sentences until the channel closes, so the sender's text does not pile
        // up unread.
        discard(sentences);
        return;
    }
    // Waits as long as it takes, unlike the worker of `speak_text`, which gives up.
    std::lock_guard lock(speech_lock());
    IS_SPEAKING.store(true);
    emit_event(emit, "voice-state", Json("speaking"));

    auto paths = std::make_shared<Channel<fs::path>>();
    std::thread synthesizer;
    try {
        synthesizer = std::thread([sentences, paths, voice] { synthesize_sentence_stream(sentences, paths, voice); });
    } catch (const std::system_error&) {
        // Without a synthesiser the sentences are dropped and the closed channel ends the loop
        // below, which leads to the setup error at the end.
        discard(sentences);
        paths->close();
    }
    bool any = false;
    while (auto file = paths->receive()) {
        // Sent once per stream, with the estimate of the first file only.
        if (!any) emit_started(emit, *file);
        any = true;
        play_audio_file(*file);
        remove_quietly(*file);
    }
    // Joined while the speech lock is still held, so no file of this stream is being written when
    // the next speaker sweeps the folder.
    if (synthesizer.joinable()) synthesizer.join();
    emit_event(emit, "speaking-ended", Json("done"));
    std::this_thread::sleep_for(kAfterPlayback);
    release_microphone(emit, 700);
    // Also sent when the stream brought no sentence with anything to say.
    if (!any) emit_event(emit, "tts-setup-error", Json(std::string(kTtsSetupErrorText)));
}

}  // namespace qv::voice
