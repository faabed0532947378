// Premium voices through our own bridge, voice previews, the guide and the
// support desk's speech, against the stand-in edge_tts and a stand-in bridge
// that checks the admin token.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "backend/bridge.hpp"
#include "settings/skill_credentials.hpp"
#include "voice/speech_output.hpp"
#include "voice/speech_support.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_previews.hpp"

namespace qv::voice {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own sandbox and a running bridge process around the fake script. The members
// exist before SetUp runs, so the log path and the backend tree are ready when the bridge starts,
// and TearDown stops the bridge before they are destroyed.
class PremiumVoice : public ::testing::Test {
  protected:
    void SetUp() override {
        box_.env().set("FAKE_BRIDGE_LOG", bridge_log_.string());
        port_ = testing::free_port();
        auto started = bridge::start_bridge_process(port_);
        ASSERT_TRUE(started.ok()) << started.error();
        // A process that has started may not be listening yet. A request sent too early could miss
        // the bridge and be answered by the fallback voice, so the log is polled first.
        ASSERT_TRUE(testing::eventually([&] {
            return testing::read_file(box_.home().data_dir() / "bridge.log").find("listening") != std::string::npos;
        }));
        audio_ = box_.speech_folder() / "premium.mp3";
        fs::create_directories(box_.speech_folder());
    }
    void TearDown() override { bridge::stop_bridge_process(); }

    // Reads the log afresh, one JSON object per line. A log that was never written cannot be
    // opened and gives an empty list, which is how a test sees that no request arrived.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(bridge_log_);
        std::string line;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }

    testing::SpeechSandbox box_;
    fs::path bridge_log_ = testing::make_temp_dir("qv-tts-bridge-") / "requests.log";
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/voice/fixtures/fake_tts_bridge.js")};
    std::uint16_t port_ = 0;
    fs::path audio_;
};

// The prefix before the colon picks the engine and the rest becomes the voice: eleven:Rachel is
// sent as engine elevenlabs with voice Rachel. Only the ElevenLabs key is stored here, so the
// azure request goes out with an empty apiKey and region instead of being refused.
TEST_F(PremiumVoice, OurBridgeGetsTheRequestWithTheTokenAndTheStoredKey) {
    ASSERT_TRUE(settings::save_skill_credentials("ELEVENLABS_API_KEY", "el-key-1", std::nullopt).ok());
    ASSERT_TRUE(synthesize_speech("Hi there", "eleven:Rachel", audio_));
    EXPECT_EQ(testing::read_file(audio_), testing::read_file(testing::short_mp3()));
    ASSERT_TRUE(synthesize_speech("Hallo", "azure:en-GB-Ryan", audio_));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    for (auto& r : seen) {
        EXPECT_EQ(r["path"], "/api/tts-preview");
        EXPECT_EQ(r["tokenOk"], true);
    }
    // In declaration order, as our writer puts it.
    EXPECT_EQ(seen[0]["body"], R"({"voice":"Rachel","text":"Hi there","engine":"elevenlabs","apiKey":"el-key-1"})");
    EXPECT_EQ(seen[1]["body"],
              R"({"voice":"en-GB-Ryan","text":"Hallo","engine":"azure","apiKey":"","region":""})");
    // The fake edge_tts is set to the same short clip, so equal audio alone would not prove which
    // path made it. An empty run list does.
    EXPECT_TRUE(box_.edge_runs().empty());
}

TEST_F(PremiumVoice, BridgeFailuresFallBackToTheDefaultVoiceAtPlusFive) {
    for (const char* voice : {"eleven:fail", "eleven:empty"}) {
        ASSERT_TRUE(synthesize_speech("Fall back", voice, audio_)) << voice;
    }
    // One run per failed voice, so the fallback is tried once and not repeated. Only the first
    // five arguments are compared.
    auto runs = box_.edge_runs();
    ASSERT_EQ(runs.size(), 2u);
    for (auto& r : runs)
        EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 5),
                  (std::vector<std::string>{"--voice", "en-US-ChristopherNeural", "--rate", "+5%",
                                            "--text=Fall back"}));
    // A failing fallback is a failure.
    box_.env().set("FAKE_EDGE_TTS_FAIL_VOICES", "en-US-ChristopherNeural");
    EXPECT_FALSE(synthesize_speech("Fall back", "eleven:fail", audio_));
}

TEST_F(PremiumVoice, KeysNeverGoToAStrangerOnTheBridgePort) {
    bridge::stop_bridge_process();
    // Someone else now listens on the bridge's port.
    asio::io_context io;
    // A listening socket lets the kernel complete a connection before anyone calls accept, so an
    // attempt made during synthesis would still be waiting in the queue afterwards.
    asio::ip::tcp::acceptor stranger(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    // No connection is expected, and a blocking accept would then hang the test.
    stranger.non_blocking(true);
    ASSERT_TRUE(synthesize_speech("Secret", "eleven:Rachel", audio_));
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    stranger.accept(s, ec);
    // would_block means that the queue is empty: nobody connected, so neither the text nor the key
    // went out over this port.
    EXPECT_EQ(ec, asio::error::would_block) << "the stranger was contacted";
    auto runs = box_.edge_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][1], "en-US-ChristopherNeural");
}

// Unlike a bridge that answers badly, a token that cannot be read ends the synthesis with false.
// The bridge from SetUp is still running, so the empty request list shows that the call stopped
// before sending anything.
TEST_F(PremiumVoice, AnUnreadableAdminTokenFailsWithoutFallback) {
    fs::create_directories(box_.home().data_dir());
    testing::write_file(box_.home().data_dir() / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(synthesize_speech("No", "eleven:Rachel", audio_));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Premium TTS bridge unavailable: This device is a remote client"), std::string::npos) << out;
    EXPECT_TRUE(box_.edge_runs().empty());
    EXPECT_TRUE(requests().empty());
}

TEST(VoicePreview, PlaysTheSampleThroughTheRouterAndLeavesNothing) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    box.write_config({{"voiceEnabled", false}});  // previews do not look at it
    auto r = app.call("preview_voice", {{"voiceId", "en-GB-SoniaNeural"}, {"text", "Sample *text*"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Preview played");
    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5),
              (std::vector<std::string>{"--voice", "en-GB-SoniaNeural", "--rate", "+5%", "--text=Sample *text*"}));
    EXPECT_TRUE(box.speech_files().empty());
    EXPECT_TRUE(app.events().empty());

    // Only this voice id is set to fail. A retry with the default voice would have succeeded, so
    // the error shows that a preview has no such fallback.
    box.env().set("FAKE_EDGE_TTS_FAIL_VOICES", "eleven:Rachel");
    auto failed = app.call("preview_voice", {{"voiceId", "eleven:Rachel"}, {"text", "x"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "TTS generation failed");
    EXPECT_TRUE(box.speech_files().empty());

    auto missing = app.call("preview_voice", {{"voiceId", "v"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `text` for command `preview_voice`: command preview_voice missing required key text");
}

TEST(VoicePreview, AMissingPythonIsNamed) {
    testing::SpeechSandbox box;
    testing::SpeechApp app;
    // The path has to be looked up before anything is removed. The resource folder is shared by
    // the whole process, but the next sandbox writes the interpreter again.
    fs::remove_all(fs::path(*find_private_python()).parent_path());
    box.env().set("PATH", testing::make_temp_dir("qv-empty-path-").string());
    auto r = app.call("preview_voice", {{"voiceId", "v"}, {"text", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to run edge-tts (python3): ", 0), 0u) << r.value;
}

TEST(SpeakGuide, TheBoundIsAThousandCharactersNotBytes) {
    testing::SpeechSandbox box;
    testing::SpeechApp app;
    // With the voice off, the length check can be tested without an audio server.
    box.write_config({{"voiceEnabled", false}});
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "\xE2\x82\xAC";  // 3000 bytes
    EXPECT_TRUE(app.call("speak_guide", {{"text", thousand}}).ok);
    // 1001 characters are refused although 1000 characters in 3000 bytes passed, so the bound
    // counts characters.
    auto refused = app.call("speak_guide", {{"text", thousand + "a"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Guide introduction is too long");
    EXPECT_TRUE(app.call("speak_guide", {{"text", std::string(1000, 'a')}}).ok);
    EXPECT_FALSE(app.call("speak_guide", {{"text", std::string(1001, 'a')}}).ok);
}

TEST(SpeakGuide, SpeaksInTheConfiguredVoiceCappedToFifteenHundredBytes) {
    testing::SpeechSandbox box;
    testing::NullSink sink;
    testing::SpeechApp app;
    box.env().set("FAKE_EDGE_TTS_AUDIO", testing::tiny_mp3().string());
    box.write_config({{"voiceId", "en-AU-NatashaNeural"}});
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "\xE2\x82\xAC";
    ASSERT_TRUE(app.call("speak_guide", {{"text", thousand}}).ok);
    // Awaited so that the log is not read while the speech may still be in progress.
    ASSERT_TRUE(app.wait_event("voice-state", "listening"));
    auto runs = box.edge_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][1], "en-AU-NatashaNeural");
    // At three bytes each, 1500 bytes end exactly after character 500. The command accepted all
    // 3000 bytes, so this cut is separate from the length check.
    EXPECT_EQ(runs[0][4], "--text=" + thousand.substr(0, 1500));  // 500 whole characters
}

class SupportVoice : public ::testing::Test {
  protected:
    testing::SpeechSandbox box_;
};

TEST_F(SupportVoice, FixedVoiceAndTheSizeBounds) {
    // Each bound is tried on both sides: 99 bytes fail and 100 pass, kSupportAudioMax passes and
    // one more fails. Zero covers an empty result.
    struct Case {
        std::size_t bytes;
        bool ok;
    } cases[] = {{99, false}, {100, true}, {kSupportAudioMax, true}, {kSupportAudioMax + 1, false}, {0, false}};
    for (const auto& c : cases) {
        box_.env().set("FAKE_EDGE_TTS_BYTES", std::to_string(c.bytes));
        auto r = synthesize_support_voice("Your ticket is closed.");
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error();
            EXPECT_EQ(r->size(), c.bytes);
        } else {
            ASSERT_FALSE(r.ok()) << c.bytes;
            EXPECT_EQ(r.error(), "Invalid support audio") << c.bytes;
        }
        // Checked for accepted and refused sizes alike, so the temporary file must be removed on
        // both paths.
        EXPECT_TRUE(box_.speech_files().empty()) << c.bytes;
    }
    auto runs = box_.edge_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5),
              (std::vector<std::string>{"--voice", "en-US-JennyNeural", "--rate", "+5%",
                                        "--text=Your ticket is closed."}));
    EXPECT_EQ(runs[0][6].find(box_.speech_folder().string() + "/dravik-support-"), 0u);

    // Drops the forced size, which the last case left at 0 and which would make this call fail
    // too.
    box_.env().set("FAKE_EDGE_TTS_BYTES", std::nullopt);
    auto speech = synthesize_support_speech("Hello");
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_EQ((*speech)["mimeType"], "audio/mpeg");
    EXPECT_FALSE((*speech)["audioBase64"].get<std::string>().empty());
}

TEST_F(SupportVoice, FailureAndTimeLimit) {
    EXPECT_EQ(kSupportVoiceLimit, std::chrono::seconds(25));
    box_.env().set("FAKE_EDGE_TTS_FAIL_VOICES", "en-US-JennyNeural");
    auto failed = synthesize_support_voice("x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Support voice could not be generated. The written answer is available.");

    // Cleared first, or the voice would fail at once and the time limit would not be reached.
    box_.env().set("FAKE_EDGE_TTS_FAIL_VOICES", std::nullopt);
    box_.env().set("FAKE_EDGE_TTS_SLEEP", "20");
    const auto t0 = std::chrono::steady_clock::now();
    // The 600 ms limit has to cut the fake's sleep short. The bound of 5 seconds below leaves room
    // for a slow machine.
    auto slow = synthesize_support_voice("x", std::chrono::milliseconds(600));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "Support voice timed out. The written answer is available.");
    EXPECT_TRUE(box_.speech_files().empty());
    // The stand-in was ended with its group.
    EXPECT_TRUE(testing::eventually([] { return testing::children_named("python3").empty(); }));
}

}  // namespace
}  // namespace qv::voice
