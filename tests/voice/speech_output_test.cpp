// Speech output end to end: the real router, the private Python's stand-in
// edge_tts, the real player into a PulseAudio null sink of the test.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process_info.hpp"
#include "voice/audio_playback.hpp"
#include "voice/speech_output.hpp"
#include "voice/speech_support.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// The speech events only, in order.
Events speech_events(const testing::SpeechApp& app) {
    Events out;
    // Keeps voice-state, tts-setup-error and whatever begins with "speaking-". The tests compare
    // whole lists for equality, so any other event the app sends has to be left out here.
    for (auto& e : app.events())
        if (e.first == "voice-state" || e.first.rfind("speaking-", 0) == 0 || e.first == "tts-setup-error")
            out.push_back(e);
    return out;
}

TEST(SpeechOutput, SpeaksThroughTheRouterIntoTheNullSinkAndSweepsItsFiles) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    box.write_config({{"voiceId", "en-US-AriaNeural"}, {"audioOutputVolume", 80}});
    // A file an earlier run left behind.
    fs::create_directories(box.speech_folder());
    testing::write_file(box.speech_folder() / "tovin_speech_12.mp3", "old");

    sink.start_recording();
    // Cleared first, so that finding it true at the end proves this speech set it.
    FLUSH_AFTER_SPEECH = false;
    // Taken before the call as the lower bound for the microphone hold. The upper bound uses the
    // time after the call, so the check holds however long the call itself takes.
    const std::uint64_t before = now_ms();
    auto r = app.call("speak_guide", {{"text", "Hello **there**.\nWelcome back"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json(nullptr));
    EXPECT_TRUE(IS_SPEAKING);
    // 4 words: 1600 ms hold plus 2000 ms.
    EXPECT_GE(MIC_SUPPRESSED_UNTIL_MS.load(), before + 3600);
    EXPECT_LE(MIC_SUPPRESSED_UNTIL_MS.load(), now_ms() + 3600);
    // The asterisks are dropped and the line break becomes a full stop and a space, which gives
    // two full stops after "there". The remembered text is in lower case, whereas the synthesiser
    // below gets the original capitals.
    EXPECT_EQ(last_spoken_text(), "hello there.. welcome back");

    ASSERT_TRUE(app.wait_event("voice-state", "listening"));
    const int peak = sink.stop_recording();
    EXPECT_GT(peak, 500) << "nothing reached the null sink";

    const std::uint64_t size = fs::file_size(testing::short_mp3());
    // The duration is estimated from the file size at 2000 bytes a second: a clip of 10000 bytes
    // counts as 5000 ms. The order matters too, as speaking-ended must come before the page is
    // told to listen.
    Events want = {{"voice-state", "speaking"},
                   {"speaking-started", json{{"duration_ms", size * 1000 / 2000}}},
                   {"speaking-ended", "done"},
                   {"voice-state", "listening"}};
    EXPECT_EQ(speech_events(app), want);
    EXPECT_TRUE(FLUSH_AFTER_SPEECH);
    EXPECT_FALSE(IS_SPEAKING);

    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 7u);
    // Text and option are joined by an equals sign into one argument, so a text that begins with a
    // dash is not taken for an option of its own.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5),
              (std::vector<std::string>{"--voice", "en-US-AriaNeural", "--rate", "+15%",
                                        "--text=Hello there.. Welcome back"}));
    EXPECT_EQ(runs[0][5], "--write-media");
    const fs::path written = runs[0][6];
    EXPECT_EQ(written.parent_path(), box.speech_folder());
    EXPECT_EQ(written.filename().string().rfind("tovin_speech_", 0), 0u);
    // The old file was swept, and the spoken one removed after playback.
    EXPECT_TRUE(testing::eventually([&] { return box.speech_files().empty(); }));
    // Masking with perms::all leaves the permission bits, which must be exactly read, write and
    // search for the owner and nothing for group or others.
    EXPECT_EQ(fs::status(box.speech_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Muting is not an error: the call succeeds, prints its reason, and leaves no event, no flag and
// no synthesiser run behind.
TEST(SpeechOutput, MutedSpeechDoesNothing) {
    testing::SpeechSandbox box;
    testing::SpeechApp app;
    box.write_config({{"voiceEnabled", false}});
    // The flag is shared by the whole process, so it is put into a known state before the check
    // that muted speech leaves it alone.
    IS_SPEAKING = false;
    ::testing::internal::CaptureStdout();
    auto r = app.call("speak_guide", {{"text", "Not spoken"}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok);
    EXPECT_NE(out.find("🔇 Voice is muted — skipping TTS"), std::string::npos) << out;
    // Something that must not happen has no event to wait for. The pause gives speech started by
    // mistake the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(IS_SPEAKING);
    EXPECT_TRUE(box.edge_runs().empty());
}

TEST(SpeechOutput, AMissingModuleGivesTheSentenceAndTheSetupError) {
    testing::SpeechSandbox box(/*with_module=*/false);
    // Nor are the offline voice's espeak-ng and sox on PATH.
    box.env().set("PATH", testing::make_temp_dir("qv-no-speech-path-").string());
    testing::SpeechApp app;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(app.call("speak_guide", {{"text", "Anyone there?"}}).ok);
    const bool done = app.wait_event("voice-state", "listening");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The result of the wait is kept and checked only now, after the capture has ended, so a
    // timeout does not leave the console captured.
    ASSERT_TRUE(done);
    EXPECT_NE(out.find(std::string(kEdgeTtsMissingText)), std::string::npos) << out;
    EXPECT_NE(out.find("⚠️ Speech skipped (TTS generation failed)"), std::string::npos) << out;
    // No speaking-started and no speaking-ended: those belong to playback, and here no audio was
    // ever made. The page still ends at "listening" and is not left in the speaking state.
    Events want = {{"voice-state", "speaking"},
                   {"tts-setup-error", std::string(kTtsSetupErrorText)},
                   {"voice-state", "listening"}};
    EXPECT_EQ(speech_events(app), want);
    EXPECT_TRUE(testing::eventually([&] { return box.speech_files().empty(); }));
}

TEST(SpeechOutput, StopEndsOurPlayerWithinASecondAndSparesOtherProcesses) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    // The long clip keeps the player running until the stop arrives. A short one could end by
    // itself and make the test pass without any stop.
    box.env().set("FAKE_EDGE_TTS_AUDIO", testing::long_mp3().string());

    // A process of the same program name that is not ours to end.
    const fs::path decoy_dir = testing::make_temp_dir("qv-decoy-");
    // A link named mpg123 to sleep gives a process with the player's program name. Ending players
    // by name would hit it as well, so only a stop that knows its own process can spare it.
    fs::create_symlink("/bin/sleep", decoy_dir / "mpg123");
    platform::SpawnOptions o;
    o.program = decoy_dir / "mpg123";
    o.args = {"30"};
    o.env = platform::current_environment();
    auto decoy = platform::spawn(o);
    ASSERT_TRUE(decoy.ok()) << decoy.error();
    // Any ASSERT that fails from here on returns early; this setting ends the decoy then too.
    decoy->set_kill_on_drop(true);

    ASSERT_TRUE(app.call("speak_guide", {{"text", "A long story."}}).ok);
    // playing_count knows only the players this program started, so it is 1 although two processes
    // carry the name.
    ASSERT_TRUE(testing::eventually([] { return playing_count() == 1; }));
    std::vector<std::uint32_t> players;
    ASSERT_TRUE(testing::eventually([&] {
        players = testing::children_named("mpg123");
        return players.size() == 2;  // the decoy and our player
    }));

    const auto t0 = std::chrono::steady_clock::now();
    auto r = app.call("stop_speaking");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(nullptr));
    EXPECT_LT(took, std::chrono::seconds(1));
    // The count must be zero as soon as the call returns, while the process list is given up to a
    // second to lose the player.
    EXPECT_EQ(playing_count(), 0u);
    EXPECT_TRUE(testing::eventually([&] { return testing::children_named("mpg123").size() == 1; },
                                    std::chrono::seconds(1)));
    // try_wait does not block. A good result without an exit status inside means that the decoy is
    // still running.
    auto st = decoy->try_wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->has_value()) << "the decoy was ended";
    EXPECT_FALSE(IS_SPEAKING);

    // The page sees the stop at once and the interrupted speaker's own end later.
    ASSERT_TRUE(app.wait_event("voice-state", "listening", 2));
    // There are two endings for one speech. The stop call sends "stopped" and "listening" itself,
    // then the interrupted speaker finds its player gone and sends "done" and "listening". A page
    // has to accept the second pair without harm.
    Events want = {{"voice-state", "speaking"},
                   {"speaking-started", json{{"duration_ms", fs::file_size(testing::long_mp3()) / 2}}},
                   {"speaking-ended", "stopped"},
                   {"voice-state", "listening"},
                   {"speaking-ended", "done"},
                   {"voice-state", "listening"}};
    EXPECT_EQ(speech_events(app), want);
    (void)decoy->kill();
    (void)decoy->wait();
    fs::remove_all(decoy_dir);
}

// With no player to end, the same two events go out as for a real stop, so a page that asks for
// silence gets its answer in either case.
TEST(SpeechOutput, StopWithNothingPlayingStillTellsThePage) {
    testing::SpeechApp app;
    ASSERT_TRUE(app.call("stop_speaking").ok);
    Events want = {{"speaking-ended", "stopped"}, {"voice-state", "listening"}};
    EXPECT_EQ(speech_events(app), want);
}

TEST(SpeechOutput, ASecondTextWaitsThenIsDroppedAfterFourSeconds) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    box.env().set("FAKE_EDGE_TTS_AUDIO", testing::long_mp3().string());
    // Half the size in bytes is the estimated length in milliseconds. It must exceed 5000 so that
    // the first clip is still playing when the second request gives up after four seconds.
    ASSERT_GT(fs::file_size(testing::long_mp3()) / 2, 5000u) << "the long clip must outlast the wait";
    EmitFn emit = app_emitter(app.app());
    ::testing::internal::CaptureStdout();
    speak_text(emit, "First text.", "en-US-AriaNeural");
    ASSERT_TRUE(testing::eventually([] { return playing_count() == 1; }));
    // Asked for while the first clip is known to be playing, and in another voice, so the recorded
    // run shows which of the two was synthesised.
    speak_text(emit, "Second text.", "en-US-GuyNeural");
    // The limit is 40 seconds because the long clip has to play to its end.
    ASSERT_TRUE(app.wait_event("voice-state", "listening", 1, std::chrono::seconds(40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("⏭️  Still speaking after wait - skipping overlapping TTS request"), std::string::npos);
    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][1], "en-US-AriaNeural");
    // The dropped request had already told the page it was speaking.
    int speaking = 0;
    // Each comparison adds 1 or 0, so the sum counts the "speaking" events.
    for (auto& [n, p] : app.events()) speaking += n == "voice-state" && p == "speaking";
    EXPECT_EQ(speaking, 2);
}

TEST(SpeechStream, ThreeSentencesInOrderOneSpeakerAtATimeMutedThenFlushed) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    box.env().set("FAKE_EDGE_TTS_AUDIO", testing::tiny_mp3().string());
    EmitFn emit = app_emitter(app.app());
    FLUSH_AFTER_SPEECH = false;

    // Watches that no two players ever run at once.
    std::atomic<bool> watching{true};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
        while (watching) {
            // Only this thread writes the maximum, so reading it and then storing it loses no
            // update. The tests read it after the join.
            most = std::max<std::size_t>(most, playing_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    auto sentences = std::make_shared<SentenceChannel>();
    const std::uint64_t t0 = now_ms();
    std::thread speaker([&] { speak_sentence_stream(sentences, emit, "en-US-AriaNeural"); });
    // The stream announces itself before it has any sentence. Waiting for that also makes sure the
    // first stream is under way before the second one is started.
    ASSERT_TRUE(app.wait_event("voice-state", "speaking"));
    sentences->send("One two three.");
    // A second stream asked for meanwhile waits for the first.
    auto later = std::make_shared<SentenceChannel>();
    later->send("Later.");
    // Closed before anyone reads from it: a sentence sent before the close must still be
    // delivered.
    later->close();
    std::thread second([&] { speak_sentence_stream(later, emit, "en-US-GuyNeural"); });
    // The part between asterisks is a stage direction and is not spoken, so only "Four five." may
    // reach the synthesiser.
    sentences->send("*sighs* Four five.");
    sentences->send("Six.");
    // Closing is what tells the stream that no more sentences will come. The join below depends on
    // it.
    sentences->close();
    speaker.join();
    // Three words: held at least 2 s + 1.2 s past the first sentence.
    EXPECT_GE(MIC_SUPPRESSED_UNTIL_MS.load(), t0 + 3200);
    EXPECT_TRUE(FLUSH_AFTER_SPEECH);

    second.join();
    // Each stream keeps its own spoken text.
    EXPECT_EQ(last_spoken_text(), "later. ");
    EXPECT_TRUE(app.wait_event("voice-state", "listening", 2));
    // The watcher stops only after both streams have reported their end, so it also covers the
    // change from one to the other.
    watching = false;
    watcher.join();
    // Exactly 1, not merely at most 1: zero would mean that the watcher never saw a player and had
    // proved nothing.
    EXPECT_EQ(most.load(), 1u);

    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), 4u);
    std::vector<std::string> texts;
    for (auto& r : runs)
        for (auto& a : r)
            if (a.rfind("--text=", 0) == 0) texts.push_back(a.substr(7));
    // Three sentences of the first stream and then the one of the second, although "Later." was
    // queued before "Four five." was sent. The order follows the streams and not the times of
    // sending.
    EXPECT_EQ(texts, (std::vector<std::string>{"One two three.", "Four five.", "Six.", "Later."}));
    // One "speaking-started" for each stream.
    int started = 0, done = 0;
    for (auto& [n, p] : app.events()) {
        started += n == "speaking-started";
        done += n == "speaking-ended" && p == "done";
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(done, 2);
    EXPECT_TRUE(testing::eventually([&] { return box.speech_files().empty(); }));
}

TEST(SpeechStream, EverySentenceFailingEmitsTheSetupErrorAndNoStart) {
    testing::SpeechSandbox box;
    testing::SpeechApp app;
    box.env().set("FAKE_EDGE_TTS_FAIL_VOICES", "en-US-AriaNeural");
    auto sentences = std::make_shared<SentenceChannel>();
    sentences->send("First.");
    sentences->send("* *");  // cleans to nothing: skipped, never synthesised
    sentences->send("Second.");
    sentences->close();
    // The channel is already filled and closed, so the stream has its whole input and can run on
    // the test's own thread.
    speak_sentence_stream(sentences, app_emitter(app.app()), "en-US-AriaNeural");
    ASSERT_TRUE(app.wait_event("voice-state", "listening"));
    // Two sentences fail but the setup error is sent once, for the stream as a whole. Unlike a
    // single text that fails, a stream sends speaking-ended as well, here without a
    // speaking-started before it.
    Events want = {{"voice-state", "speaking"},
                   {"speaking-ended", "done"},
                   {"tts-setup-error", std::string(kTtsSetupErrorText)},
                   {"voice-state", "listening"}};
    EXPECT_EQ(speech_events(app), want);
    // Three texts were sent and two were synthesised. The first failure does not end the stream,
    // as the last sentence is still tried.
    EXPECT_EQ(box.edge_runs().size(), 2u);
    EXPECT_TRUE(box.speech_files().empty());
}

}  // namespace
}  // namespace qv::voice
