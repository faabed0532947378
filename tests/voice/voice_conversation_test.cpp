// A spoken conversation end to end: clips from the scripted recogniser go
// through the utterance handler, the real router and the real speech output
// (the stand-in edge_tts into a null sink), the answers from a stand-in
// bridge's voice-chat stream or, with the bridge down, from the real bundle
// and the fake model server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/bridge.hpp"
#include "tools/support/fake_model_server.hpp"
#include "voice/speech_output.hpp"
#include "voice/speech_support.hpp"
#include "voice/spoken_answer.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"
#include "voice/voice_support.hpp"

namespace qv::voice {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class VoiceConversation : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* f : {&VOICE_AWAKE, &PTT_MODE, &WAKE_CONFIRM_PENDING, &IS_SPEAKING, &CLEAR_CAPTURE_BUFFER})
            f->store(false);
        MIC_SUPPRESSED_UNTIL_MS.store(0);
        set_last_spoken("");
        set_voice_action_context(false);
        reset_routed_utterance();
    }

    // One clip heard as `text`, handled as the capture thread would.
    void hear(const std::string& text) {
        // The microphone is back once the assistant has finished speaking.
        ASSERT_TRUE(testing::eventually([&] { return !IS_SPEAKING.load(); })) << "still speaking before " << text;
        const std::uint64_t until = MIC_SUPPRESSED_UNTIL_MS.load(), now = now_ms();
        if (until >= now) advance_voice_clock_for_tests(until - now + 1);
        Utterance u = recognizer_.clip(text);
        u.app = app_.app();
        u.awake = awake_;
        u.last_activity = activity_;
        UTTERANCE_IN_PROGRESS.store(true);
        process_voice_utterance(std::move(u));
        EXPECT_FALSE(UTTERANCE_IN_PROGRESS.load());
    }
    // The texts edge_tts was asked to speak, in order.
    std::vector<std::string> spoken() const {
        std::vector<std::string> out;
        for (const auto& run : box_.edge_runs())
            for (const auto& a : run)
                if (a.rfind("--text=", 0) == 0) out.push_back(a.substr(7));
        return out;
    }
    bool spoke(std::size_t count) {
        return testing::eventually([&] { return spoken().size() >= count; });
    }
    std::vector<json> events_named(const std::string& name) const {
        std::vector<json> out;
        for (const auto& [n, p] : app_.events())
            if (n == name) out.push_back(p);
        return out;
    }
    std::optional<json> last_answer() const {
        auto all = events_named("voice-chat-message");
        if (all.empty()) return std::nullopt;
        return all.back();
    }

    testing::SpeechSandbox box_;
    testing::NullSink sink_;
    testing::SpeechApp app_;
    testing::ScriptedRecognizer recognizer_;
    SharedFlag awake_ = std::make_shared<SharedCell<bool>>(false);
    SharedTime activity_ = std::make_shared<SharedCell<VoiceClock::time_point>>(VoiceClock::now());
};

// Wake, sleep after a minute, wake with a page request, then questions the
// bridge answers sentence by sentence, and a "yes" to its offer.
TEST_F(VoiceConversation, WakesNavigatesAndSpeaksTheBridgesSentences) {
    const fs::path bridge_log = testing::make_temp_dir("qv-voice-bridge-") / "requests.log";
    box_.env().set("FAKE_BRIDGE_LOG", bridge_log.string());
    box_.env().set("FAKE_VOICE_CHAT",
                   json{{"what time is it", {{{"sentence", "It is {time}."}}, {{"text", "It is {time}."}}}},
                        {"tell me about the moon",
                         {{{"sentence", "The moon is far away."}},
                          {{"sentence", "It circles the earth."}},
                          {{"sentence", "Want me to find more?"}},
                          {{"text", "The moon is far away. It circles the earth. Want me to find more?"}}}},
                        {"yes", {{{"sentence", "Looking it up now."}}, {{"text", "Looking it up now."}}}}}
                       .dump());
    testing::BackendTree tree((std::string(QV_SOURCE_DIR) + "/tests/voice/fixtures/fake_tts_bridge.js"));
    ASSERT_TRUE(bridge::start_bridge_process(testing::free_port()).ok());
    ASSERT_TRUE(testing::eventually([&] {
        return testing::read_file(box_.home().data_dir() / "bridge.log").find("listening") != std::string::npos;
    }));

    hear("Tovin");
    EXPECT_TRUE(VOICE_AWAKE.load());
    ASSERT_TRUE(spoke(1));
    EXPECT_EQ(spoken(), std::vector<std::string>{"I'm listening."});
    EXPECT_EQ(last_answer(), (json{{"userMessage", "Tovin"}, {"aiResponse", "I'm listening."}}));

    // A minute without speech puts it to sleep.
    auto running = std::make_shared<SharedCell<bool>>(true);
    const EmitFn emit = app_emitter(app_.app());
    const auto quiet_since = activity_->get();
    voice_idle_check(emit, running, awake_, activity_, quiet_since + std::chrono::seconds(59));
    EXPECT_TRUE(VOICE_AWAKE.load());
    voice_idle_check(emit, running, awake_, activity_, quiet_since + std::chrono::seconds(61));
    EXPECT_FALSE(VOICE_AWAKE.load());
    EXPECT_FALSE(awake_->get());
    const auto states = events_named("voice-state");
    EXPECT_EQ(std::count(states.begin(), states.end(), json("sleeping")), 1);

    hear("Tovin open the CRM");
    EXPECT_TRUE(VOICE_AWAKE.load());
    EXPECT_EQ(events_named("qv-navigate"), (std::vector<json>{json{{"view", "crm"}}}));

    const std::string before = local_time_text();
    hear("what time is it");
    const std::string after = local_time_text();
    ASSERT_TRUE(spoke(2));
    const std::string said = spoken()[1];
    EXPECT_TRUE(said == "It is " + before + "." || said == "It is " + after + ".") << said;
    EXPECT_EQ(last_answer(), (json{{"userMessage", "what time is it"}, {"aiResponse", said}}));
    EXPECT_FALSE(voice_action_context());

    hear("tell me about the moon");
    ASSERT_TRUE(spoke(5));
    const auto moon = spoken();
    EXPECT_EQ(std::vector<std::string>(moon.begin() + 2, moon.end()),
              (std::vector<std::string>{"The moon is far away.", "It circles the earth.", "Want me to find more?"}));
    EXPECT_EQ((*last_answer())["aiResponse"], "The moon is far away. It circles the earth. Want me to find more?");
    EXPECT_TRUE(voice_action_context());

    // The bare "yes" answers the offer: it goes to the agent with its tools.
    hear("yes");
    ASSERT_TRUE(spoke(6));
    EXPECT_EQ(spoken().back(), "Looking it up now.");
    EXPECT_FALSE(voice_action_context());

    std::vector<json> bodies;
    std::ifstream in(bridge_log);
    for (std::string line; std::getline(in, line);) {
        const json r = json::parse(line);
        EXPECT_EQ(r["path"], "/api/voice-chat");
        EXPECT_EQ(r["tokenOk"], true);
        bodies.push_back(json::parse(r["body"].get<std::string>()));
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["message"], "what time is it");
    EXPECT_EQ(bodies[0]["aiName"], "Tovin");
    EXPECT_EQ(bodies[0]["extra"], "");
    EXPECT_EQ(bodies[0]["tools"], false);
    EXPECT_EQ(bodies[1]["tools"], false);
    EXPECT_EQ(bodies[2]["message"], "yes");
    EXPECT_EQ(bodies[2]["tools"], true);
    ASSERT_TRUE(testing::eventually([&] { return !IS_SPEAKING.load(); }));
    bridge::stop_bridge_process();
}

// Nothing listens on the bridge's port: the request goes to the real bundle
// once, whose agent asks the fake model server; its reply is spoken.
TEST_F(VoiceConversation, WithTheBridgeDownTheBundleAnswers) {
    testing::FakeModelServer model;
    ASSERT_TRUE(model.error().empty()) << model.error();
    box_.env().set("DRAVIK_BRIDGE_PORT", std::to_string(testing::free_port()));
    box_.env().set("QV_OLLAMA_BASE_URL", model.base_url());
    box_.env().set("QV_LLM_IDLE_TIMEOUT_MS", "5000");
    box_.write_config({{"llmProvider", "ollama"}, {"llmModel", "fake-model"}, {"aiName", "Nova"}});
    testing::BackendTree tree(testing::real_bundle_dir());
    VOICE_AWAKE.store(true);
    awake_->set(true);

    hear("how are you today");
    ASSERT_TRUE(spoke(1));
    const auto answer = last_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["userMessage"], "how are you today");
    const std::string reply = (*answer)["aiResponse"];
    EXPECT_TRUE(reply.starts_with("Echo: [Voice assistant mode. Your name is Nova. Current local time: ")) << reply;
    EXPECT_TRUE(reply.ends_with("] how are you today")) << reply;
    EXPECT_EQ(spoken(), std::vector<std::string>{clean_text_for_speech(cap_speech_text(reply), false)});
    ASSERT_TRUE(testing::eventually([&] { return !IS_SPEAKING.load(); }));
}

}  // namespace
}  // namespace qv::voice
