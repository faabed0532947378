/*
 * Turns short texts into speech for previews, the guide and the support desk. Previews and support
 * answers follow one path: reserve a file named from the process id and the nanosecond clock, let
 * an edge-tts child fill it, use the audio, then delete the file whether or not that worked. The
 * guide only checks its length and hands over to speak_text.
 */
#include "voice/voice_previews.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "roster/images.hpp"
#include "util/unicode.hpp"
#include "voice/speech_output.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
namespace {

constexpr auto kSupportPoll = std::chrono::milliseconds(50);

// Chosen afresh for every preview, never installed or kept.
std::string preview_python() {
    if (auto bundled = find_private_python()) return *bundled;
    for (const char* candidate : {"python3", "python"})
        if (python_has_edge_tts(candidate)) return candidate;
    // Reached when neither candidate has edge-tts, so the failure shows up in preview_voice's run
    // instead of here.
    return "python3";
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // next_code_point moves i past a whole character while n counts it, so a two-byte "é" adds
    // one.
    for (std::size_t i = 0; i < text.size(); ++n) (void)unicode::next_code_point(text, i);
    return n;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Starts the child and polls it until it exits, fails or outlasts the limit. The caller owns the
// audio file and removes it.
Result<std::string> run_support_child(const std::string& text, const fs::path& audio,
                                      std::chrono::milliseconds limit) {
    platform::SpawnOptions o;
    o.program = speech_python_command();
    o.args = edge_tts_args(kSupportVoice, kFallbackRate, text, audio);
    o.env = platform::current_environment();
    auto child = platform::spawn(o);
    if (!child) return err("Support voice could not start");
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Three answers are possible: an error, an empty value while the child still runs, or its
        // exit status.
        auto st = child->try_wait();
        if (!st) {
            (void)child->kill_group();
            (void)child->wait();
            return err("Support voice interrupted");
        }
        if (*st) {
            if (!(*st)->success())
                return err("Support voice could not be generated. The written answer is available.");
            std::ifstream in(audio, std::ios::binary);
            if (!in) return err("Support audio is unavailable");
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) return err("Support audio is unavailable");
            // Both bounds are accepted: 100 bytes and 4,194,304 bytes pass, 99 and 4,194,305 do
            // not.
            if (bytes.size() < kSupportAudioMin || bytes.size() > kSupportAudioMax)
                return err("Invalid support audio");
            return bytes;
        }
        // Checked after the exit status, so a child that has finished by this poll still counts
        // even if the limit has just passed. The wait after the kill collects the ended process.
        if (std::chrono::steady_clock::now() - started > limit) {
            (void)child->kill_group();
            (void)child->wait();
            return err("Support voice timed out. The written answer is available.");
        }
        std::this_thread::sleep_for(kSupportPoll);
    }
}

}  // namespace

Result<std::string> preview_voice(const std::string& voice_id, const std::string& text) {
    const std::string python = preview_python();
    auto audio = reserve_speech_file("tovin_preview_" + std::to_string(platform::current_pid()) + "_" +
                                     std::to_string(now_ns()) + ".mp3");
    if (!audio) return err("Failed to run edge-tts (" + python + "): " + audio.error());
    PythonRun run = run_python(python, edge_tts_args(voice_id, kFallbackRate, text, *audio), kSynthesisLimit);
    if (!run.started) {
        remove_quietly(*audio);
        return err("Failed to run edge-tts (" + python + "): " + run.start_error);
    }
    if (!run.succeeded()) {
        remove_quietly(*audio);
        return err("TTS generation failed");
    }
    // The player's own volume, as a preview has always played.
    play_audio(*audio, std::nullopt);
    // Must follow playback, since the player reads this file.
    remove_quietly(*audio);
    return std::string("Preview played");
}

Result<void> speak_guide(const EmitFn& emit, const std::string& text) {
    // Counts characters, not bytes: 1,000 times "é" is 2,000 bytes and still passes.
    if (code_points(text) > kGuideCharLimit) return err("Guide introduction is too long");
    speak_text(emit, text, configured_voice_id());
    return {};
}

Result<std::string> synthesize_support_voice(const std::string& text, std::chrono::milliseconds limit) {
    auto audio = reserve_speech_file("dravik-support-" + std::to_string(platform::current_pid()) + "-" +
                                     std::to_string(now_ns()) + ".mp3");
    if (!audio) return err("Support voice could not start");
    // Held in a variable so the file is removed on success and failure alike; the bytes are
    // already in memory by then.
    Result<std::string> result = run_support_child(text, *audio, limit);
    remove_quietly(*audio);
    return result;
}

Result<nlohmann::json> synthesize_support_speech(const std::string& text) {
    QV_TRY_ASSIGN(std::string bytes, synthesize_support_voice(text));
    return nlohmann::json{{"audioBase64", roster::base64_encode(bytes)}, {"mimeType", "audio/mpeg"}};
}

}  // namespace qv::voice
