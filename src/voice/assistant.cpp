/*
 * Builds, replaces and steers the one recogniser held in VoiceState. A start empties the slot,
 * stops what was there, prepares a fresh recogniser without holding the lock and fills the slot
 * only once the new stream has started. The running, awake and last-activity cells are shared with
 * the capture callback and the idle monitor thread, so they can outlive the recogniser.
 * state.mutex guards the slot, while VOICE_AWAKE and PTT_MODE belong to no single recogniser. The
 * page follows through voice-state events.
 */
#include "voice/assistant.hpp"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "backend/runner.hpp"
#include "platform/audio_capture.hpp"
#include "platform/thread.hpp"
#include "util/text.hpp"
#include "voice/capture.hpp"
#include "voice/console.hpp"
#include "voice/model_download.hpp"
#include "voice/model_paths.hpp"
#include "voice/speech_output.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// The messages about a timeout spell out 120 s themselves, so a new value here has to be repeated
// there.
constexpr auto kDownloadLimit = 120s;

void voice_log(const std::string& line) { spdlog::info("[quorvel::voice] {}", line); }
void command_log(const std::string& line) { spdlog::info("[quorvel] {}", line); }

// The error_code form does not throw; a path whose status cannot be read counts as absent.
bool exists_now(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Step 5: the small model when it is there, else one download of it, else
// the base model beside it.
Result<fs::path> acquire_model() {
    const fs::path model = speech_model_path();
    if (exists_now(model)) {
        console_line("✅ Whisper model found: " + model.string());
        return model;
    }
    console_line("📥 Downloading Whisper small.en model (~466MB)...");
    console_line("   (one-time download — may take a few minutes)");
    bool timed_out = false;
    // Starts as an error so that each branch below only has to replace it; afterwards it holds
    // either the model's bytes or the reason there are none.
    Result<std::string> bytes = err("");
    auto source = speech_model_source();
    if (!source) {
        bytes = err(source.error());
    } else if (auto client = speech_model_client(*source, kDownloadLimit); !client) {
        bytes = err(client.error());
    } else {
        bytes = download_speech_model(*client, *source, &timed_out);
    }
    if (bytes) {
        // Dereferencing source is valid here, because bytes can only hold a value when the branch
        // that had both a source and a client ran.
        QV_TRY_ASSIGN(fs::path stored, store_speech_model(*bytes, *source));
        console_line(fmt::format("✅ Small.en model downloaded! ({:.1f} MB)",
                                 static_cast<double>(bytes->size()) / 1048576.0));
        return stored;
    }
    if (timed_out)
        console_line("⚠️ Download timed out (120s)");
    else
        console_line("⚠️ Download error: " + bytes.error());
    // Reached only when the download gave no bytes; a model found here makes the start succeed in
    // spite of that.
    auto fallback = find_speech_model(model);
    if (fallback) return fallback;
    // Why the download failed is what a person can act on; the console
    // is not where they look.
    const std::string cause = timed_out ? "the download took longer than 120 s" : bytes.error();
    // With no reason to add, the lookup's own error goes back unchanged instead of gaining empty
    // brackets.
    if (cause.empty()) return fallback;
    return err(fallback.error() + " (" + cause + ")");
}

void list_input_devices(platform::AudioHost& host, const std::optional<platform::AudioInputDevice>& dflt) {
    console_line("Available input devices:");
    auto devices = host.input_devices();
    // The list is only information, so a failure to read it is logged and the start goes on with
    // the default device.
    if (!devices) {
        spdlog::warn("[quorvel::voice] {}", devices.error());
        return;
    }
    for (const auto& d : *devices)
        console_line("  - " + d.name + (dflt && dflt->id == d.id ? " (default)" : ""));
}

// Steps 2 to 12: everything that can fail, on a recogniser that is not yet
// in the slot.
Result<void> prepare(VoiceRecognizer& r) {
    console_line("🎙️ Starting voice recognition with Whisper...");
    voice_log("🎙️ Starting voice recognition with Whisper...");
    console_line("📦 Loading Whisper model...");
    voice_log("📦 Loading Whisper model...");
    QV_TRY_ASSIGN(fs::path path, acquire_model());
    console_line("✅ Model loaded from: " + path.string());
    voice_log("✅ Model loaded from: " + path.string());

    const std::string path_text = path.string();
    // Checked before the path is passed on as a plain string to load the model.
    if (!text::is_valid_utf8(path_text)) return err("The speech model path is not valid text");
    QV_TRY_ASSIGN(SpeechContext context, load_speech_context(path_text));
    r.context = std::move(context);

    QV_TRY_ASSIGN(auto host, platform::open_audio_host());
    const auto device = host->default_input_device();
    list_input_devices(*host, device);
    // Tested after the listing, so the console shows which devices exist even when none is the
    // default.
    if (!device) return err("No input device available");
    voice_log("Using microphone: " + device->name);
    QV_TRY_ASSIGN(platform::AudioInputConfig config, host->default_input_config(*device));
    console_line("Audio config: " + config.description);
    voice_log("Audio config: " + config.description);

    auto shared = std::make_shared<SharedContext>();
    shared->context = std::move(r.context);
    // A move alone need not empty the member; after the reset the shared context is the only
    // holder of the model.
    r.context.reset();
    CaptureSetup setup;
    setup.app = r.app;
    setup.wake_word = r.wake_word;
    setup.running = r.running;
    setup.awake = r.awake;
    setup.last_activity = r.last_activity;
    setup.shared_context = std::move(shared);
    setup.sample_rate = config.sample_rate;
    setup.channels = config.channels;
    // Has to exist before the stream is built, because the stream's callback captures it.
    r.capture = make_capture_state(std::move(setup), VoiceClock::now());

    // The callback holds its own shared pointer to the capture state, so the state lives at least
    // as long as the callback does.
    QV_TRY_ASSIGN(r.stream, host->build_input_stream(
                                *device, config,
                                [capture = r.capture](std::span<const float> block) {
                                    voice_input_callback(*capture, block);
                                },
                                on_audio_stream_error));
    // Comes last: from here on blocks can arrive on the capture thread, and all they touch is
    // already set up.
    QV_TRY(r.stream->start());
    return {};
}

}  // namespace

VoiceRecognizer::VoiceRecognizer() = default;
VoiceRecognizer::~VoiceRecognizer() {
    // The stream goes first: its callback must not outlive the cells it uses.
    stream.reset();
}

std::unique_ptr<VoiceRecognizer> create_voice_recognizer(app::App* app, std::string wake_word) {
    auto r = std::make_unique<VoiceRecognizer>();
    r->app = app;
    r->wake_word = std::move(wake_word);
    // These cells are shared pointers because the capture state and the idle monitor keep copies
    // of them.
    r->running = std::make_shared<SharedCell<bool>>(false);
    r->awake = std::make_shared<SharedCell<bool>>(false);
    r->last_activity = std::make_shared<SharedCell<VoiceClock::time_point>>(VoiceClock::now());
    return r;
}

void stop_voice_recognizer(VoiceRecognizer& r) {
    // Cleared before the stream closes, so blocks still arriving meanwhile are turned away at the
    // top of voice_input_callback.
    r.running->set(false);
    // Ends the capture thread and lets go of the microphone.
    r.stream.reset();
    voice_log("Voice recognition stopped");
}

void set_recognizer_awake(VoiceRecognizer& r, bool awake) {
    r.awake->set(awake);
    // Both are needed: voice_input_callback reads VOICE_AWAKE to choose how much audio to keep,
    // and the recogniser's own cell to decide how an utterance is cut.
    VOICE_AWAKE.store(awake);
    if (awake) r.last_activity->set(VoiceClock::now());
}

// Only logs; the recogniser stays in its slot and its running cell is unchanged.
void on_audio_stream_error(const std::string& message) {
    spdlog::error("[quorvel::voice] Audio stream error: {}", message);
}

void emit_voice_state(app::App* app, const char* mode) {
    if (!app) return;
    try {
        app->emit("voice-state", nlohmann::json(mode));
    } catch (...) {
    }
}

void notify_listening_after(app::App* app, std::uint64_t delay_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    emit_voice_state(app, "listening");
}

// The byte at max_bytes is the first one left out, and it exists because longer text got past the
// size check. For "aé" (3 bytes) and a limit of 2, that byte is the second half of é, so the cut
// moves back to 1 and gives "a".
std::string cut_at_char_boundary(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back over continuation bytes (10xxxxxx) to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

Result<void> start_voice_recognition(app::App* app, VoiceState& state, const std::string& wake_word,
                                     std::optional<bool> skip_wake) {
    console_line("=== START_VOICE_RECOGNITION COMMAND CALLED ===");
    const char* skip_text = !skip_wake ? "absent" : (*skip_wake ? "true" : "false");
    console_line("Wake word: " + wake_word + " | skip_wake: " + skip_text);
    command_log("Starting voice recognition with wake word: " + wake_word);
    // An absent choice means the same as false: start asleep.
    const bool start_awake = skip_wake.value_or(false);
    if (start_awake) command_log("Starting in AWAKE mode (skip_wake=true)");

    // Taken out under the lock but stopped after it is released, so closing the stream does not
    // hold up other users of the state. It also leaves the slot empty if the start fails later.
    std::unique_ptr<VoiceRecognizer> previous;
    {
        std::lock_guard lock(state.mutex);
        previous = std::move(state.recognizer);
    }
    if (previous) {
        command_log("Stopping previous recognizer");
        stop_voice_recognizer(*previous);
        previous.reset();
    }

    auto r = create_voice_recognizer(app, wake_word);
    // Set before prepare starts the stream, or voice_input_callback would discard the first
    // blocks.
    r->running->set(true);
    // Stopping a recogniser leaves this flag alone, so a true from the previous one would
    // otherwise carry over to a new one that is asleep.
    VOICE_AWAKE.store(false);
    // On failure the new recogniser is destroyed on return, and its destructor closes any stream
    // that was already built.
    if (auto ready = prepare(*r); !ready) {
        r->running->set(false);
        return err("Failed to start voice: " + ready.error());
    }

    console_line("✅ Voice recognition started with Whisper ggml-small.en.bin model!");
    voice_log("✅ Voice recognition started with Whisper base.en model!");
    if (start_awake) {
        // The page asked to skip the wake word: awake at once, as
        // set_voice_awake with true leaves it.
        set_recognizer_awake(*r, true);
        console_line("🎙️ Voice set to AWAKE (active listening)");
        emit_voice_state(app, "listening");
    } else {
        console_line("😴 Starting in SLEEP mode - say wake word to activate");
        emit_voice_state(app, "sleeping");
    }
    // The thread gets copies of the cells and no pointer to the recogniser, which may be gone
    // while the thread still runs.
    platform::start_detached_thread(
        [app, running = r->running, awake = r->awake, last = r->last_activity] {
            voice_idle_monitor(app, running, awake, last);
        });

    // The lock was free during prepare, so another start may have filled the slot by now. The one
    // that finishes last stays, and the other is stopped here, outside the lock.
    std::unique_ptr<VoiceRecognizer> raced;
    {
        std::lock_guard lock(state.mutex);
        raced = std::move(state.recognizer);
        state.recognizer = std::move(r);
    }
    if (raced) stop_voice_recognizer(*raced);
    return {};
}

// Does nothing beyond logging when the slot is empty, so a repeated stop is harmless.
void stop_voice_recognition(VoiceState& state) {
    command_log("Stopping voice recognition");
    std::unique_ptr<VoiceRecognizer> r;
    {
        std::lock_guard lock(state.mutex);
        r = std::move(state.recognizer);
    }
    if (r) stop_voice_recognizer(*r);
}

// Holds the lock to the end, so the recogniser cannot be taken out and destroyed while it is being
// changed. Without a recogniser neither VOICE_AWAKE nor the page is touched.
void set_voice_awake(app::App* app, VoiceState& state, bool awake) {
    std::lock_guard lock(state.mutex);
    if (!state.recognizer) {
        console_line("⚠️ No active recognizer to set awake state");
        return;
    }
    set_recognizer_awake(*state.recognizer, awake);
    if (awake) {
        emit_voice_state(app, "listening");
        console_line("🎙️ Voice set to AWAKE (active listening)");
    } else {
        emit_voice_state(app, "sleeping");
        console_line("😴 Voice set to SLEEP mode");
    }
}

// Needs no recogniser: voice_input_callback reads the flag on each block it processes, so a change
// takes effect while the stream runs.
void set_ptt_mode(app::App* app, bool enabled) {
    PTT_MODE.store(enabled);
    emit_voice_state(app, enabled ? "listening" : "sleeping");
}

void speak_greeting(app::App* app, VoiceState& state, const std::string& text,
                    const std::optional<std::string>& voice_id) {
    console_line("🎙️ Speaking greeting: " + cut_at_char_boundary(text, 80));
    // One thread writes both entries, which keeps the user line ahead of the assistant line, and
    // the speech below does not wait for them. The text is captured by copy because the caller's
    // string may be gone before the thread ends.
    const bool started = platform::start_detached_thread([text] {
        (void)backend::run_node_api({"chat-append", "default", "general", "user", "[Voice session started]"});
        (void)backend::run_node_api({"chat-append", "default", "general", "assistant", text});
    });
    if (!started) spdlog::warn("[quorvel::voice] Could not record the voice session start in the chat");
    speak_text(app_emitter(app), text, voice_id ? *voice_id : configured_voice_id());
    // Locked only after the speech call, so the mutex is not held during it; the slot is looked up
    // now because the recogniser may have been stopped or replaced meanwhile.
    std::lock_guard lock(state.mutex);
    if (state.recognizer) {
        set_recognizer_awake(*state.recognizer, true);
        console_line("🎙️ Greeting spoken — recognizer set AWAKE for conversation");
    }
}

}  // namespace qv::voice
