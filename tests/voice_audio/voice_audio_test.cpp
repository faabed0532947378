// The voice assistant through the real router against the private PulseAudio
// server of with_pulse.sh: speech played into its FIFO microphone, the
// stream and the capture thread checked on the server's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/env.hpp"
#include "platform/headless/headless_shell.hpp"
#include "tools/support/speech_model.hpp"
#include "tools/support/test_env.hpp"
#include "voice/spoken_router.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"
#include "voice/voice_state.hpp"

namespace qv::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The pools' threads end before the program does, so what libraries keep
// per thread (OpenSSL's state of the model download) is given back.
class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { runtime::shutdown(); }
};
// Registered while globals are set up, before the tests run. googletest owns the object and
// deletes it; the variable exists only to make the call.
[[maybe_unused]] ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);

constexpr int kMicRate = 22050;  // the FIFO source's format (with_pulse.sh)
// Deliberately not the phrase that is played: the generated model answers with this text whatever
// it is given, so the tests check the path of the sound, not real recognition.
constexpr const char* kModelText = "Open the calendar";

// The default, not ok with a null value, is also what call() returns when no answer comes.
struct Reply {
    bool ok = false;
    json value;
};

// What the observer keeps of an utterance: the number of samples is enough for the length checks.
struct Heard {
    std::size_t samples = 0;
    std::uint32_t rate = 0;
    bool final_utterance = false;
    std::string transcript;
};

// A failing pactl is reported but does not end the test; the caller then works with whatever was
// printed.
std::string pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Our clients on the server, by the name the connection gives itself.
int our_clients() {
    const std::string out = pactl({"list", "clients"});
    int n = 0;
    for (std::size_t p = out.find("application.name = \"Quorvel\""); p != std::string::npos;
         p = out.find("application.name = \"Quorvel\"", p + 1))
        ++n;
    return n;
}

int recording_streams() {
    // The short form prints one line per stream, so the newlines are the count and no output means
    // 0.
    const std::string out = pactl({"list", "source-outputs", "short"});
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Linux lists each thread of the process as a folder whose comm file holds the thread's name. A
// thread that ends during the walk leaves the name empty and is not counted.
int capture_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "qv-capture") ++n;
    }
    return n;
}

// Mono 16-bit samples of a WAV file's data chunk.
std::vector<std::int16_t> wav_samples(const fs::path& p, int& rate) {
    const std::string bytes = testing::read_file(p);
    std::vector<std::int16_t> out;
    // Skips "RIFF", the file size and "WAVE"; the chunks start after these 12 bytes, each with a
    // 4-byte name and a 4-byte size.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        // The rate follows the 8-byte chunk header, the format and the channel count, 2 bytes
        // each. Without such a chunk the caller's value stays as it was.
        if (id == "fmt ") std::memcpy(&rate, bytes.data() + at + 12, 4);
        if (id == "data") {
            // A header may claim more data than the file holds, so the size is cut to what is
            // there. Halving gives whole samples and leaves out an odd last byte.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            out.resize(n);
            std::memcpy(out.data(), bytes.data() + at + 8, n * 2);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return out;
}

// Drives the assistant from outside: commands go through the router, sound goes into the FIFO, and
// the results come back as utterances from the observer, events in the headless shell and listings
// from pactl.
class VoiceAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto fifo = platform::get_env("QV_TEST_MIC_FIFO");
        ASSERT_TRUE(fifo) << "run under tests/voice_audio/with_pulse.sh";
        // Opening a FIFO for writing waits until a reader has it open, so this returns once the
        // server's source is there.
        mic_.open(*fifo, std::ios::binary);
        ASSERT_TRUE(mic_) << "cannot open the microphone FIFO";
        app_.manage<VoiceState>();
        app::set_current(&app_);
        for (auto* f : {&VOICE_AWAKE, &PTT_MODE, &WAKE_CONFIRM_PENDING, &IS_SPEAKING, &FLUSH_AFTER_SPEECH,
                        &CLEAR_CAPTURE_BUFFER, &UTTERANCE_IN_PROGRESS})
            f->store(false);
        // What is heard goes no further than the router: an answer would be
        // spoken on a thread of its own that outlives the test.
        set_spoken_answerer_for_tests([](const EmitFn&, const std::string&, const std::string&) {});
        // Handling an utterance is not tied to the test's own thread, so the record is made under
        // mu_ and wakes wait_heard().
        set_utterance_observer([this](const Utterance& u, const std::string& transcript) {
            std::lock_guard lock(mu_);
            heard_.push_back({u.samples.size(), u.sample_rate, u.final_utterance, transcript});
            cv_.notify_all();
        });
    }
    void TearDown() override {
        // Comes first, while the app and the hooks are still in place. The observer captures this
        // fixture and must be gone before its members are.
        call("stop_voice_recognition");
        set_utterance_observer(nullptr);
        set_spoken_answerer_for_tests(nullptr);
        app::set_current(nullptr);
    }

    // The file name decides the role: ggml-small.en.bin is the main model and ggml-base.en.bin the
    // fallback.
    void place_model(const std::string& file, const std::string& text) {
        const fs::path folder = home_.path() / "Tovinreach" / "models";
        fs::create_directories(folder);
        testing::write_speech_model(folder / file, {.text = " " + text});
    }

    Reply call(const std::string& name, json args = json::object()) {
        // Shared with the reply function, so an answer that comes after the wait was given up
        // still finds a live promise. A promise takes one value, so a command may answer only
        // once.
        auto done = std::make_shared<std::promise<Reply>>();
        router::CommandCall c;
        c.name = name;
        c.args = std::move(args);
        c.reply = [done](bool ok, json value) { done->set_value({ok, std::move(value)}); };
        EXPECT_TRUE(router::route_command(router::command_table(), &app_, std::move(c))) << name;
        auto f = done->get_future();
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return {};
        }
        return f.get();
    }

    // Plays samples into the microphone in real time, 20 ms at a time: the
    // FIFO source has no clock of its own, the writer's pace is its clock.
    void play(const std::vector<std::int16_t>& samples) {
        // 22,050 / 50 = 441 samples, or 882 bytes, for 20 ms.
        constexpr std::size_t kChunk = kMicRate / 50;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < samples.size(); at += kChunk) {
            const std::size_t n = std::min(kChunk, samples.size() - at);
            mic_.write(reinterpret_cast<const char*>(samples.data() + at), static_cast<std::streamsize>(n * 2));
            mic_.flush();
            // Counted from the previous deadline and not from the present time, so a late wake-up
            // shortens the next sleep and the delays do not add up.
            next += std::chrono::microseconds(n * 1000000 / kMicRate);
            std::this_thread::sleep_until(next);
        }
    }
    void play_silence(double seconds) { play(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * kMicRate), 0)); }
    void play_noise(double seconds, double rms) {
        // The fixed seed gives the same noise in every run.
        std::mt19937 gen(11);
        // Uniform on [-a, a] has RMS a / sqrt(3).
        std::uniform_real_distribution<double> d(-rms * std::sqrt(3.0), rms * std::sqrt(3.0));
        std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * kMicRate));
        // An RMS of 0.01 spans about ±567 and one of 0.2 about ±11,350. Above about 0.577 the
        // peaks would no longer fit 16 bits.
        for (auto& v : s) v = static_cast<std::int16_t>(d(gen) * 32767.0);
        play(s);
    }

    std::vector<Heard> heard() {
        std::lock_guard lock(mu_);
        return heard_;
    }
    bool wait_heard(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        // n is the total since the test began, and the condition is checked before waiting, so an
        // utterance that has already arrived counts.
        return cv_.wait_for(lock, limit, [&] { return heard_.size() >= n; });
    }
    std::vector<std::string> voice_states() {
        std::vector<std::string> out;
        // The shell keeps payloads as JSON text, so a state has to be parsed to lose its quotes.
        // The list covers the whole test so far, in order.
        for (const auto& [name, payload] : shell_.events())
            if (name == "voice-state") out.push_back(json::parse(payload).get<std::string>());
        return out;
    }

    testing::TempHome home_;
    platform::HeadlessShell shell_;
    // Holds on to shell_, which is declared before it and so outlives it.
    app::App app_{shell_};
    std::ofstream mic_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
};

TEST_F(VoiceAudio, SpokenWordsBecomeOneUtteranceForTheRecognizer) {
    place_model("ggml-small.en.bin", kModelText);
    const fs::path wav = home_.path() / "speech.wav";
    auto made = testing::run_program({"espeak-ng", "-w", wav.string(), "Please open my calendar for tomorrow"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    int rate = 0;
    const auto speech = wav_samples(wav, rate);
    // play() writes the samples as they are, so another rate would change the speed and length of
    // the speech.
    ASSERT_EQ(rate, kMicRate) << "espeak-ng speaks at 22050 Hz";
    // More than a second of speech, so the length limits below mean something.
    ASSERT_GT(speech.size(), static_cast<std::size_t>(kMicRate));

    auto r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // Awake, the phrase needs no wake word in front of it.
    ASSERT_TRUE(call("set_voice_awake", {{"awake", true}}).ok);
    EXPECT_EQ(voice_states(), (std::vector<std::string>{"sleeping", "listening"}));

    play_silence(1.5);
    play(speech);
    play_silence(2.0);
    ASSERT_TRUE(wait_heard(1, 60s)) << "no utterance reached the recogniser";
    // Leaves time for a second piece to turn up before the utterances are counted.
    play_silence(1.0);
    const auto got = heard();
    ASSERT_EQ(got.size(), 1u) << "one utterance, not pieces of it";
    EXPECT_TRUE(got[0].final_utterance);
    EXPECT_EQ(got[0].rate, static_cast<std::uint32_t>(kMicRate));
    // The whole phrase, with at most 3.5 s before it and the end silence.
    EXPECT_GE(got[0].samples, speech.size());
    // 3.5 s of lead and the 2 s of silence played at the end make 5.5 s, or 121,275 samples.
    EXPECT_LE(got[0].samples, speech.size() + static_cast<std::size_t>(5.5 * kMicRate));
    EXPECT_EQ(got[0].transcript, kModelText);
}

TEST_F(VoiceAudio, SilenceAndNoiseBelowTheFloorGiveNoUtterance) {
    place_model("ggml-small.en.bin", kModelText);
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}}).ok);
    ASSERT_TRUE(call("set_voice_awake", {{"awake", true}}).ok);
    play_silence(3.0);
    // play() takes as long as the sound lasts, so the capture side has had the full 3 s by now.
    EXPECT_TRUE(heard().empty());
    // Steady noise at 0.01: the floor follows it and it never stands out.
    play_noise(4.0, 0.01);
    // Silence is what ends an utterance, so one that the noise had begun would be closed and show
    // up here.
    play_silence(1.0);
    EXPECT_TRUE(heard().empty());
}

TEST_F(VoiceAudio, StopClosesTheStreamAndEndsTheCaptureThread) {
    place_model("ggml-small.en.bin", kModelText);
    // The counts below are absolute, so nothing may be left over from an earlier test.
    ASSERT_EQ(our_clients(), 0);
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}, {"skipWake", nullptr}}).ok);
    // Checked without waiting: once the command has answered, the stream is open and the thread
    // runs.
    EXPECT_EQ(our_clients(), 1);
    EXPECT_EQ(recording_streams(), 1);
    EXPECT_EQ(capture_threads(), 1);

    auto r = call("stop_voice_recognition");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    // Stopping is just as complete when it answers: connection, stream and thread are already
    // gone.
    EXPECT_EQ(our_clients(), 0);
    EXPECT_EQ(recording_streams(), 0);
    EXPECT_EQ(capture_threads(), 0);
    {
        auto& state = app_.state<VoiceState>();
        // The state is shared with the commands, so it is read under its mutex; the block releases
        // it before the next command is sent.
        std::lock_guard lock(state.mutex);
        EXPECT_FALSE(state.recognizer);
    }
    // Stopping again with nothing running is fine.
    EXPECT_TRUE(call("stop_voice_recognition").ok);
}

TEST_F(VoiceAudio, StartingTwiceKeepsExactlyOneStream) {
    place_model("ggml-small.en.bin", kModelText);
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}}).ok);
    // No stop in between: the second start has to replace the first recogniser by itself.
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}, {"skipWake", false}}).ok);
    EXPECT_EQ(our_clients(), 1);
    EXPECT_EQ(recording_streams(), 1);
    EXPECT_EQ(capture_threads(), 1);
    // Each start reports its own state, and replacing the running one adds no event.
    EXPECT_EQ(voice_states(), (std::vector<std::string>{"sleeping", "sleeping"}));
    // The page may skip the wake word: the assistant starts awake.
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}, {"skipWake", true}}).ok);
    EXPECT_EQ(recording_streams(), 1);
    EXPECT_EQ(voice_states().back(), "listening");
    EXPECT_TRUE(VOICE_AWAKE.load());
}

TEST_F(VoiceAudio, NoModelAndAnUnreachableHubFallsBackOrSaysSo) {
    // Nothing listens on port 9 of this computer: the download fails at once.
    nlohmann::json config = {{"speechModelUrl", "https://127.0.0.1:9/ggml-small.en.bin"},
                             {"speechModelSha256", std::string(64, '0')}};
    fs::create_directories(home_.data_dir());
    testing::write_file(home_.data_dir() / "config.json", config.dump());

    auto r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    ASSERT_FALSE(r.ok);
    // The sentence, then why the download failed.
    const std::string said = r.value.get<std::string>();
    const std::string head = "Failed to start voice: No Whisper model available — download failed and no fallback on disk (";
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the sentence.
    EXPECT_EQ(said.rfind(head, 0), 0u) << said;
    // One more than the head is the closing bracket alone; a longer text has a reason between the
    // brackets.
    EXPECT_GT(said.size(), head.size() + 1) << said;
    EXPECT_EQ(said.back(), ')') << said;
    EXPECT_EQ(our_clients(), 0);
    EXPECT_TRUE(voice_states().empty());

    // The settings still name the unreachable address, so the main model fails again and only this
    // file can be used.
    place_model("ggml-base.en.bin", "Base model here");
    r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(our_clients(), 1);
    // A failed download must leave nothing under the main model's name, where the next start would
    // take it for a model.
    EXPECT_FALSE(fs::exists(home_.path() / "Tovinreach" / "models" / "ggml-small.en.bin"));
    // The fallback model is the one that listens.
    ASSERT_TRUE(call("set_voice_awake", {{"awake", true}}).ok);
    play_silence(1.2);
    // At 0.2 the noise stands far above the 0.01 that the silence test shows to be ignored. It
    // need not be speech, as the model supplies the words.
    play_noise(1.0, 0.2);
    play_silence(1.5);
    ASSERT_TRUE(wait_heard(1, 60s));
    EXPECT_EQ(heard()[0].transcript, "Base model here");
}

TEST_F(VoiceAudio, ModelCutBeforeItsWeightsLeavesTheAssistantStopped) {
    // Loaded as it is, such a file would hear nothing in every clip.
    const fs::path model = home_.path() / "Tovinreach" / "models" / "ggml-small.en.bin";
    fs::create_directories(model.parent_path());
    // A model file written without its tensors. The start must refuse it with the full path in the
    // message, before it opens a stream or reports a state.
    testing::write_speech_model(model, {.with_tensors = false});
    auto r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to start voice: The speech model " + model.string() +
                           " is incomplete: it holds no model weights");
    EXPECT_EQ(our_clients(), 0);
    EXPECT_TRUE(voice_states().empty());
}

TEST_F(VoiceAudio, NoMicrophoneOrNoServerLeavesTheAssistantStopped) {
    place_model("ggml-small.en.bin", kModelText);
    // A running recogniser first, so that the failing start has something to replace.
    ASSERT_TRUE(call("start_voice_recognition", {{"wakeWord", "tovin"}}).ok);
    // Only the speakers' monitor is left, and that is no microphone.
    pactl({"unload-module", "module-pipe-source"});
    // The source is not loaded again afterwards, so anything run later on the same server finds no
    // microphone. Keep this test last.
    auto r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to start voice: No input device available");
    EXPECT_EQ(our_clients(), 0) << "the earlier recogniser was stopped, the failed one closed";
    {
        auto& state = app_.state<VoiceState>();
        std::lock_guard lock(state.mutex);
        EXPECT_FALSE(state.recognizer);
    }

    const auto server = platform::get_env("PULSE_SERVER");
    // The temporary home is the test's own, so no server can be listening at this path.
    platform::set_env("PULSE_SERVER", "unix:" + (home_.path() / "no-such-socket").string());
    r = call("start_voice_recognition", {{"wakeWord", "tovin"}});
    // Put back before the checks, because a failed ASSERT would leave the test and keep the wrong
    // address for the rest of the process.
    platform::set_env("PULSE_SERVER", *server);
    ASSERT_FALSE(r.ok);
    // Only the beginning is compared; what follows it is left open.
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to start voice: No sound server answered", 0), 0u)
        << r.value.dump();
    EXPECT_EQ(capture_threads(), 0);
}

}  // namespace
}  // namespace qv::voice
