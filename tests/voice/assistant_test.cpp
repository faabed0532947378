// The steering commands through the router, without a microphone: what they
// print, emit and change when no recogniser runs, and the greeting's voice.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "app/router.hpp"
#include "platform/headless/headless_shell.hpp"
#include "tools/support/test_env.hpp"
#include "voice/assistant.hpp"
#include "voice/speech_output.hpp"
#include "voice/voice_flags.hpp"
#include "voice/voice_state.hpp"

namespace qv::voice {
namespace {

using nlohmann::json;

// Commands act on process-wide state: the current app, the flags and the speaker. The fixture
// gives each test its own home, shell and app, and sets that state up around it.
class Steering : public ::testing::Test {
  protected:
    // The speaker hook stands in for real speech and records each text with the voice chosen for
    // it. The lock covers a hook that runs on another thread than the test.
    void SetUp() override {
        app_.manage<VoiceState>();
        app::set_current(&app_);
        PTT_MODE.store(false);
        VOICE_AWAKE.store(false);
        set_speaker_for_tests([this](const std::string& text, const std::string& voice) {
            std::lock_guard lock(mu_);
            spoken_.emplace_back(text, voice);
        });
    }
    // The hook captures this fixture and the current app points at its member, so both must be
    // withdrawn before the members are destroyed.
    void TearDown() override {
        set_speaker_for_tests(nullptr);
        PTT_MODE.store(false);
        app::set_current(nullptr);
    }

    // A synchronous command as the router runs it; its console output too.
    json call(const std::string& name, json args, std::string* console = nullptr) {
        std::promise<std::pair<bool, json>> done;
        router::CommandCall c;
        c.name = name;
        c.args = std::move(args);
        // The reply writes to a local promise by reference, so call() must not return until the
        // reply has arrived; the get() below ensures that.
        c.reply = [&done](bool ok, json value) { done.set_value({ok, std::move(value)}); };
        ::testing::internal::CaptureStdout();
        // Output is captured only while route_command runs, so anything printed after it returns
        // would be missing from the console text.
        EXPECT_TRUE(router::route_command(router::command_table(), &app_, std::move(c)));
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (console) *console = out;
        auto [ok, value] = done.get_future().get();
        EXPECT_TRUE(ok) << value.dump();
        return value;
    }
    std::vector<std::string> voice_states() {
        std::vector<std::string> out;
        // Payloads are JSON text, so a state arrives with its quotes and has to be parsed. Events
        // of other names are skipped and the order of emission is kept.
        for (const auto& [name, payload] : shell_.events())
            if (name == "voice-state") out.push_back(json::parse(payload).get<std::string>());
        return out;
    }

    // Declaration order matters: app_ is built on shell_, and the temporary home is made before
    // both and removed after them.
    testing::TempHome home_;
    platform::HeadlessShell shell_;
    app::App app_{shell_};
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> spoken_;
};

// The command still succeeds with null. Only the printed warning tells that nothing changed, and
// the flag stays false.
TEST_F(Steering, SetVoiceAwakeWithoutRecognizerWarnsAndEmitsNothing) {
    std::string console;
    EXPECT_TRUE(call("set_voice_awake", {{"awake", true}}, &console).is_null());
    EXPECT_EQ(console, "⚠️ No active recognizer to set awake state\n");
    EXPECT_TRUE(voice_states().empty());
    EXPECT_FALSE(VOICE_AWAKE.load());
}

// Each switch emits one state, so on and then off gives "listening" followed by "sleeping".
TEST_F(Steering, PushToTalkSetsTheFlagAndTellsThePage) {
    EXPECT_TRUE(call("set_ptt_mode", {{"enabled", true}}).is_null());
    EXPECT_TRUE(PTT_MODE.load());
    EXPECT_TRUE(call("set_ptt_mode", {{"enabled", false}}).is_null());
    EXPECT_FALSE(PTT_MODE.load());
    EXPECT_EQ(voice_states(), (std::vector<std::string>{"listening", "sleeping"}));
}

TEST_F(Steering, GreetingIsCutForTheConsoleAndSpokenInTheRightVoice) {
    // 79 ASCII bytes, then a two-byte character across byte 80.
    const std::string text = std::string(79, 'a') + "é" + std::string(119, 'b');
    // The text is 200 bytes. A cut at 80 would split the two-byte character, so the console shows
    // 79 bytes, while the speaker still gets the whole text.
    std::string console;
    EXPECT_TRUE(call("speak_greeting", {{"text", text}}, &console).is_null());
    EXPECT_EQ(console, "🎙️ Speaking greeting: " + std::string(79, 'a') + "\n");

    // The file appears only after the first greeting, which therefore used the default voice. The
    // second takes the configured voice, and in the third the voiceId argument wins over the file.
    testing::write_file(home_.data_dir() / "config.json", R"({"voiceId": "en-GB-SoniaNeural"})");
    call("speak_greeting", {{"text", "Hello there"}});
    call("speak_greeting", {{"text", "Hi"}, {"voiceId", "en-US-AriaNeural"}});
    std::lock_guard lock(mu_);
    // This has to be an ASSERT, since the indexing below would run past the end of a shorter list.
    ASSERT_EQ(spoken_.size(), 3u);
    EXPECT_EQ(spoken_[0], std::make_pair(text, std::string("en-US-ChristopherNeural")));
    EXPECT_EQ(spoken_[1].second, "en-GB-SoniaNeural");
    EXPECT_EQ(spoken_[2].second, "en-US-AriaNeural");
}

// The limit counts bytes. "ab€" has five, so limits 3 and 4 fall inside the last character and
// step back to 2, while 5 keeps it all.
TEST(VoiceText, CutAtCharacterBoundary) {
    EXPECT_EQ(cut_at_char_boundary("short", 80), "short");
    EXPECT_EQ(cut_at_char_boundary(std::string(100, 'x'), 80), std::string(80, 'x'));
    EXPECT_EQ(cut_at_char_boundary("ab€", 3), "ab");   // € is three bytes
    EXPECT_EQ(cut_at_char_boundary("ab€", 4), "ab");
    EXPECT_EQ(cut_at_char_boundary("ab€", 5), "ab€");
}

// The calls are built by hand because call() expects success.
TEST_F(Steering, StartOutsideTheApplicationSaysWhy) {
    router::CommandCall c;
    c.name = "start_voice_recognition";
    c.args = {{"wakeWord", "tovin"}};
    std::promise<std::pair<bool, json>> done;
    c.reply = [&done](bool ok, json value) { done.set_value({ok, std::move(value)}); };
    // The null app makes the command fail, yet the router still returns true: the refusal travels
    // in the reply.
    ASSERT_TRUE(router::route_command(router::command_table(), nullptr, std::move(c)));
    auto [ok, value] = done.get_future().get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "The voice assistant runs only inside the application");
    // A missing wake word is named before anything runs.
    router::CommandCall m;
    m.name = "start_voice_recognition";
    std::promise<std::pair<bool, json>> missing;
    m.reply = [&missing](bool ok, json value) { missing.set_value({ok, std::move(value)}); };
    ASSERT_TRUE(router::route_command(router::command_table(), &app_, std::move(m)));
    auto [ok2, why] = missing.get_future().get();
    EXPECT_FALSE(ok2);
    EXPECT_EQ(why, "invalid args `wakeWord` for command `start_voice_recognition`: command "
                   "start_voice_recognition missing required key wakeWord");
}

}  // namespace
}  // namespace qv::voice
