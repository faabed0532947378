/*
 * Turns text into an MP3 file in the voice that an id names. Ids with a premium prefix go to the
 * local bridge over HTTP; others go to a local program, chosen on first use and kept for the life
 * of the process: edge_tts under some Python, else espeak-ng with sox. Most premium failures fall
 * back to the local program with the default voice. Callers reserve an empty file first, and
 * success means that it has bytes in it afterwards.
 */
#include "voice/speech_synthesis.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/bridge.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/listening.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "settings/bridge_token.hpp"
#include "settings/skill_credentials.hpp"
#include "settings/store.hpp"
#include "util/http_client.hpp"
#include "util/json_utf8.hpp"
#include "voice/console.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
namespace {

// Python commands tried after the private one, in this order.
constexpr const char* kSystemPythons[] = {"python3", "python"};
// A premium answer larger than this is no speech preview.
constexpr std::size_t kPremiumBodyCap = 32u * 1024 * 1024;
// Of a refusal, only the bridge's sentence is kept.
constexpr std::size_t kRefusalCap = 4096;
// Words per minute, espeak-ng's own default.
constexpr int kEspeakBaseSpeed = 175;

// `python` is filled in even when nothing can speak; `espeak` and `sox` are set only for the
// offline voice.
struct SpeechEngine {
    std::string python;  // speech_python_command
    Synthesiser kind = Synthesiser::none;
    std::string espeak;  // the offline voice's programs, when it speaks
    std::string sox;
};

// edge_tts's Python, first the private one, then those on PATH.
std::optional<std::string> find_edge_tts_python() {
    auto bundled = find_private_python();
    if (bundled) {
        // A private Python without the module does not end the search; it only leaves a warning.
        // Each probe starts an interpreter, which is why the choice is kept.
        if (python_has_edge_tts(*bundled)) {
            spdlog::info("[quorvel::voice] Using bundled Python for TTS: {}", *bundled);
            return *bundled;
        }
        spdlog::warn("[quorvel::voice] Bundled Python found but edge_tts not available: {}",
                     *bundled);
    }
    for (const char* candidate : kSystemPythons) {
        if (python_has_edge_tts(candidate)) {
            spdlog::info("[quorvel::voice] Using system Python for TTS: {}", candidate);
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

// Installing packages while we run would execute unchecked downloads; the
// user provides edge_tts instead (see the README).
std::string python_without_edge_tts() {
    auto bundled = find_private_python();
    // There is always a command to name, even if it cannot run: the private Python, else
    // "python3".
    return bundled ? *bundled : std::string(kSystemPythons[0]);
}

SpeechEngine choose_engine() {
    SpeechEngine e;
    if (auto python = find_edge_tts_python()) {
        e.python = *python;
        e.kind = Synthesiser::edge_tts;
        console_line(std::string(kSynthesiserLine) + "edge_tts under " + e.python);
        return e;
    }
    e.python = python_without_edge_tts();
    auto espeak = platform::find_in_path("espeak-ng");
    auto sox = platform::find_in_path("sox");
    // Both programs are needed: espeak-ng writes only a WAV and sox makes the MP3 from it.
    if (espeak && sox) {
        e.kind = Synthesiser::espeak_ng;
        e.espeak = espeak->string();
        e.sox = sox->string();
        spdlog::info("[quorvel::voice] Offline voice: {} with {}", e.espeak, e.sox);
        console_line(std::string(kSynthesiserLine) +
                     "espeak-ng (offline voice; edge_tts is missing from the private Python and "
                     "from python3 and python on PATH)");
        return e;
    }
    spdlog::warn("[quorvel::voice] {}", kEdgeTtsMissingText);
    console_line("⚠️ " + std::string(kEdgeTtsMissingText));
    // `kind` is still `none` here, yet `python` names a command, so later attempts fail with an
    // ordinary error message.
    return e;
}

const SpeechEngine& speech_engine() {
    // The first caller waits for the probes, and threads that arrive meanwhile wait with it. An
    // edge_tts installed later is not noticed until the program restarts.
    static const SpeechEngine engine = choose_engine();
    return engine;
}

// Removes the prefix as often as it repeats: "azure:azure:x" gives "x". The prefix must not be
// empty, or the loop would not end.
std::string strip_all(std::string_view id, std::string_view prefix) {
    while (id.substr(0, prefix.size()) == prefix) id.remove_prefix(prefix.size());
    return std::string(id);
}

std::string path_text(const fs::path& p) {
    return json::to_valid_utf8(p.string());
}

void remove_file_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string failure_text(const PythonRun& run) {
    if (!run.exit_code) return "no answer within " + std::to_string(kSynthesisLimit.count()) + " s";
    return run.error_output;
}

// espeak-ng into a WAV of the speech folder, sox from there to the MP3.
bool run_espeak(const SpeechEngine& e, const std::string& text, std::string_view voice,
                std::string_view rate, const fs::path& audio, bool print_failure) {
    // Process id and nanoseconds keep the names of parallel runs apart. The file starts empty, so
    // its size later shows whether espeak-ng wrote anything.
    auto wav = reserve_speech_file("tovin_offline_" + std::to_string(platform::current_pid()) +
                                   "_" + std::to_string(now_ns()) + ".wav");
    if (!wav) {
        if (print_failure) console_line("❌ Failed to run espeak-ng: " + wav.error());
        return false;
    }
    std::vector<std::string> args = {"-w", path_text(*wav), "-s",
                                     std::to_string(espeak_speed(rate))};
    const std::string language = espeak_voice(voice);
    // "--": a text that begins with "-" is not an option.
    auto with_text = [&](std::vector<std::string> a) {
        a.push_back("--");
        a.push_back(text);
        return a;
    };
    PythonRun spoken;
    // The first attempt names the language; if the program starts but fails, a second one leaves
    // it out. Each run has the full time limit, as has sox, so one call can take three times that
    // limit.
    if (!language.empty()) {
        std::vector<std::string> voiced = args;
        voiced.insert(voiced.end(), {"-v", language});
        spoken = run_child(e.espeak, with_text(voiced), kSynthesisLimit);
    }
    // A locale espeak-ng lacks speaks in its default voice.
    if (language.empty() || (spoken.started && !spoken.succeeded()))
        spoken = run_child(e.espeak, with_text(args), kSynthesisLimit);
    bool made = false;
    if (!spoken.started) {
        if (print_failure) console_line("❌ Failed to run espeak-ng: " + spoken.start_error);
    } else if (!spoken.succeeded() || !holds_audio(*wav)) {
        if (print_failure)
            console_line("⚠️ espeak-ng generation failed: " + failure_text(spoken));
    } else {
        // Runs only on a WAV with content and overwrites the file that the caller reserved.
        PythonRun encoded =
            run_child(e.sox, {path_text(*wav), "-t", "mp3", path_text(audio)}, kSynthesisLimit);
        made = encoded.succeeded() && holds_audio(audio);
        if (!made && print_failure)
            console_line("⚠️ MP3 encoding failed: " +
                         (encoded.started ? failure_text(encoded) : encoded.start_error));
    }
    // Reached after success and failure alike, so the intermediate WAV does not stay behind.
    remove_file_quietly(*wav);
    return made;
}

// Runs edge_tts; true when it exited with 0 and wrote audio. Prints the
// failure lines of the ordinary path.
bool run_edge_tts(const std::string& text, std::string_view voice, std::string_view rate,
                  const fs::path& audio, bool print_failure) {
    const std::string& python = speech_python_command();
    PythonRun run = run_python(python, edge_tts_args(voice, rate, text, audio), kSynthesisLimit);
    if (!run.started) {
        if (print_failure) console_line("❌ Failed to run edge-tts: " + run.start_error);
        return false;
    }
    // An exit code of 0 is not enough: the caller's file exists from the start, so it must also
    // have grown.
    if (run.succeeded() && holds_audio(audio)) return true;
    if (print_failure) console_line("⚠️ edge-tts generation failed: " + failure_text(run));
    return false;
}

// An ordinary voice, by the synthesiser of this process.
bool run_ordinary(const std::string& text, std::string_view voice, std::string_view rate,
                  const fs::path& audio, bool print_failure) {
    const SpeechEngine& e = speech_engine();
    // `none` takes the edge_tts path as well, where the run fails and can report why.
    if (e.kind == Synthesiser::espeak_ng)
        return run_espeak(e, text, voice, rate, audio, print_failure);
    return run_edge_tts(text, voice, rate, audio, print_failure);
}

// The sentence of a refusal our bridge explains ({"error": "..."}), cut to
// one short line.
std::optional<std::string> bridge_sentence(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON parses to a discarded value, which is no object, so it also ends here.
    if (!parsed.is_object()) return std::nullopt;
    auto it = parsed.find("error");
    if (it == parsed.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    // A character cut in two at the end becomes U+FFFD.
    std::string text = json::to_valid_utf8(it->get<std::string>().substr(0, 300));
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

bool fallback(const std::string& text, const fs::path& audio) {
    console_line("🔄 Premium TTS failed — falling back to Edge-TTS default voice");
    // A premium voice's name means nothing to the local programs, so the default voice is used. On
    // a machine without edge_tts this is the offline voice.
    if (run_ordinary(text, kDefaultVoice, kFallbackRate, audio, /*print_failure=*/false)) {
        console_line("✅ Edge-TTS fallback succeeded");
        return true;
    }
    console_line("⚠️ Edge-TTS fallback also failed");
    return false;
}

// Builds the bridge's request, with the credentials of the active business. The result therefore
// holds a key.
std::string premium_body(const VoiceChoice& v, const std::string& text) {
    const std::string business = settings::active_business_id();
    nlohmann::ordered_json body;
    body["voice"] = v.name;
    body["text"] = text;
    if (v.kind == VoiceKind::elevenlabs) {
        body["engine"] = "elevenlabs";
        body["apiKey"] = settings::read_skill_credential("ELEVENLABS_API_KEY", business);
    } else {
        body["engine"] = "azure";
        body["apiKey"] = settings::read_skill_credential("AZURE_SPEECH_KEY", business);
        body["region"] = settings::read_skill_credential("AZURE_SPEECH_REGION", business);
    }
    // Invalid UTF-8 in the text is replaced instead of making the dump throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks that the bridge is there, posts the request and gathers the audio in memory; the file is
// written only after a complete, successful answer.
bool synthesize_premium(const VoiceChoice& v, const std::string& text, const fs::path& audio) {
    const std::uint16_t port = bridge::current_bridge_port();
    const std::string body = premium_body(v, text);
    auto token = settings::read_bridge_admin_token();
    // The bridge cannot be asked without its token. This path returns at once, without trying the
    // local voice.
    if (!token) {
        console_line("Premium TTS bridge unavailable: " + token.error());
        return false;
    }
    // The keys and the token go to our own bridge only: the process in the
    // bridge slot must be the one listening on the port.
    auto pid = bridge::bridge_pid();
    if (!pid || !platform::process_listens_on(*pid, port)) {
        console_line("❌ Failed to reach bridge for premium TTS: no bridge of this program is "
                     "listening on port " + std::to_string(port));
        return fallback(text, audio);
    }

    http::ClientOptions o;
    o.total_timeout = kPremiumLimit;
    // The bridge speaks plain HTTP on the loopback address, and a proxy must not see the keys or
    // the token, hence both settings.
    o.https_only = false;
    o.no_proxy = true;
    auto client = http::Client::create(o);
    if (!client) {
        console_line("❌ Failed to reach bridge for premium TTS: " + client.error());
        return fallback(text, audio);
    }
    int status = 0;
    std::string audio_bytes;
    std::string refusal;
    bool too_large = false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tts-preview";
    http::Exchange ex = client->post(
        url, {"Content-Type: application/json", "X-Dravik-Admin-Token: " + *token}, body,
        [&](const http::ResponseHead& h) {
            status = h.status;
            return true;
        },
        [&](std::string_view piece) {
            // The status arrives with the head, before any body, so an error page is kept apart
            // from the audio.
            if (status < 200 || status > 299) {
                // Takes only what still fits: with 4000 bytes held, 96 more. Once full it appends
                // nothing but lets the transfer run to its end.
                refusal.append(
                    piece.substr(0, kRefusalCap - std::min(kRefusalCap, refusal.size())));
                return true;
            }
            // Checked before appending, so the buffer does not pass the cap. Returning false stops
            // the transfer, and the flag tells this case from a network failure.
            if (audio_bytes.size() + piece.size() > kPremiumBodyCap) {
                too_large = true;
                return false;
            }
            audio_bytes.append(piece);
            return true;
        });
    // The checks go from the outside in: no answer, a refusal, a broken transfer, an empty body. A
    // refusal that is cut short is thus still reported as a refusal.
    if (!ex.head) {
        console_line("❌ Failed to reach bridge for premium TTS: " +
                     (ex.timed_out ? std::string("Operation timed out") : ex.error));
        return fallback(text, audio);
    }
    if (status < 200 || status > 299) {
        console_line("⚠️ Premium TTS request failed (" + http::status_text(status) + ")");
        // What the bridge says is missing (an address, a key) or refused.
        if (auto sentence = bridge_sentence(refusal))
            console_line("⚠️ Premium TTS: " + *sentence);
        return fallback(text, audio);
    }
    // Part of the audio may have arrived, but it is dropped rather than played cut off.
    if (!ex.completed) {
        std::string why = too_large ? "the audio is larger than 32 MiB"
                                    : (ex.timed_out ? std::string("Operation timed out") : ex.error);
        console_line("❌ Failed to read premium TTS response: " + why);
        return fallback(text, audio);
    }
    if (audio_bytes.empty()) {
        console_line("⚠️ Premium TTS returned empty response");
        return fallback(text, audio);
    }
    {
        // The inner scope closes the stream before the file's size is read below.
        std::ofstream out(audio, std::ios::binary | std::ios::trunc);
        out.write(audio_bytes.data(), static_cast<std::streamsize>(audio_bytes.size()));
        // Buffered bytes can fail only when they are written out, so the flush comes before the
        // test.
        out.flush();
        if (!out) {
            console_line("❌ Failed to write premium audio: could not write " + path_text(audio));
            return fallback(text, audio);
        }
    }
    console_line("✅ Premium TTS audio received (" + std::to_string(audio_bytes.size()) + " bytes)");
    return holds_audio(audio);
}

}  // namespace

// Prefixes are case-sensitive: "azure:x" is premium with the name "x", while "Azure:x" is an
// ordinary voice with its id unchanged.
VoiceChoice classify_voice(std::string_view id) {
    if (id.substr(0, 7) == "eleven:") return {VoiceKind::elevenlabs, strip_all(id, "eleven:")};
    if (id.substr(0, 6) == "azure:") return {VoiceKind::azure, strip_all(id, "azure:")};
    return {VoiceKind::ordinary, std::string(id)};
}

std::optional<std::string> find_private_python() { return backend::bundled_python_path(); }

// Runs a child to its end or the limit, with three outcomes: `start_error` when it did not start,
// `exit_code` when it finished, and started without an exit code when it was ended here.
// `failure_text` relies on that last case.
PythonRun run_python(const std::string& python, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
    PythonRun run;
    platform::SpawnOptions o;
    o.program = python;
    o.args = args;
    o.env = platform::current_environment();
    // Both streams are piped so that the child's output stays off our own console; only the error
    // stream is kept.
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) {
        run.start_error = child.error();
        return run;
    }
    run.started = true;
    auto got = child->collect(platform::deadline_after(limit));
    if (got && got->status) {
        run.exit_code = got->status->code;
        run.error_output = json::to_valid_utf8(got->err);
        return run;
    }
    // Past the limit (or unreadable): end it and everything it started.
    (void)child->kill_group();
    (void)child->wait();
    // What the child wrote to its error stream before it was ended is still worth keeping.
    if (got) run.error_output = json::to_valid_utf8(got->err);
    return run;
}

bool python_has_edge_tts(const std::string& python) {
    // Python exits with a nonzero code when the import fails, so the exit code answers the
    // question.
    return run_python(python, {"-c", "import edge_tts"}, kProbeLimit).succeeded();
}

// Probes afresh on each call, so it can differ from the choice that the running process keeps.
std::string check_edge_tts() {
    if (auto python = find_edge_tts_python()) return *python;
    return python_without_edge_tts();
}

// The reference stays valid for the life of the process. The first call may have to wait for the
// probes.
const std::string& speech_python_command() {
    return speech_engine().python;
}

Synthesiser ordinary_synthesiser() {
    return speech_engine().kind;
}

// Reduces a voice id to an espeak-ng language: "en-US-SomeVoice" gives "en-us", and "de" stays
// "de". An empty result makes `run_espeak` use the program's default voice.
std::string espeak_voice(std::string_view id) {
    auto is_letters = [](std::string_view part, std::size_t min, std::size_t max) {
        if (part.size() < min || part.size() > max) return false;
        for (char c : part)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
        return true;
    };
    const std::size_t first = id.find('-');
    const std::string_view language = id.substr(0, first);
    if (!is_letters(language, 2, 3)) return {};
    std::string out(language);
    if (first != std::string_view::npos) {
        std::string_view rest = id.substr(first + 1);
        std::string_view region = rest.substr(0, rest.find('-'));
        // A second part that is not two letters is left out: "zh-Hans-X" gives "zh".
        if (is_letters(region, 2, 2)) out += "-" + std::string(region);
    }
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

int espeak_speed(std::string_view rate) {
    // "+15%", "-10%": a signed whole percentage; anything else is the base speed.
    if (rate.size() < 3 || (rate[0] != '+' && rate[0] != '-') || rate.back() != '%')
        return kEspeakBaseSpeed;
    int percent = 0;
    for (char c : rate.substr(1, rate.size() - 2)) {
        // Testing before the next digit keeps `percent` at 10009 or less, so the product below
        // fits an int.
        if (c < '0' || c > '9' || percent > 1000) return kEspeakBaseSpeed;
        percent = percent * 10 + (c - '0');
    }
    // At most 90 is taken off, so the factor stays positive.
    if (rate[0] == '-') percent = -std::min(percent, 90);
    // "+15%" gives 175 * 115 / 100 = 201 and "-10%" gives 157, both rounded down; "+200%" would be
    // 525 and is held at 450.
    return std::clamp(kEspeakBaseSpeed * (100 + percent) / 100, 80, 450);
}

std::vector<std::string> edge_tts_args(std::string_view voice, std::string_view rate,
                                       std::string_view text, const fs::path& audio) {
    // One "--text=" argument: a text that begins with "-" must not be read
    // as an option.
    return {"-m",     "edge_tts",        "--voice",       std::string(voice),
            "--rate", std::string(rate), "--text=" + std::string(text),
            "--write-media", path_text(audio)};
}

// `audio` should already be reserved. After false the file may be left empty or partly written,
// and removing it is the caller's task.
bool synthesize_speech(const std::string& text, const std::string& voice_id, const fs::path& audio) {
    VoiceChoice v = classify_voice(voice_id);
    if (v.kind == VoiceKind::ordinary)
        return run_ordinary(text, v.name, kOrdinaryRate, audio, /*print_failure=*/true);
    return synthesize_premium(v, text, audio);
}

Result<fs::path> speech_dir() { return platform::private_dir("speech"); }

Result<fs::path> reserve_speech_file(const std::string& name) {
    QV_TRY_ASSIGN(fs::path dir, speech_dir());
    fs::path file = dir / name;
    // Created empty right away, so the synthesiser writes into an existing file and a folder that
    // cannot be written to is noticed before any program runs.
    QV_TRY(platform::create_private_file(file, ""));
    return file;
}

bool holds_audio(const fs::path& audio) { return file_size_or_zero(audio) > 0; }

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // A missing or unreadable file counts as empty, so it passes for no audio and for a duration
    // of 0.
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace qv::voice
