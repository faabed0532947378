// The utterance handler with the real router: a scripted recogniser (a
// generated model that always hears the chosen text), events and speech
// recorded. Wake rules, the wake question, the awake gates, the duplicate
// drop, the echo drop and the idle monitor.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/speech_model.hpp"
#include "tools/support/test_env.hpp"
#include "voice/speech_output.hpp"
#include "voice/spoken_router.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using nlohmann::json;

class WakeLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* f : {&VOICE_AWAKE, &PTT_MODE, &WAKE_CONFIRM_PENDING, &IS_SPEAKING, &CLEAR_CAPTURE_BUFFER,
                        &UTTERANCE_IN_PROGRESS})
            f->store(false);
        MIC_SUPPRESSED_UNTIL_MS.store(0);
        WAKE_CONFIRM_DEADLINE_MS.store(0);
        set_last_spoken("");
        reset_routed_utterance();
        set_utterance_emitter_for_tests([this](const std::string& e, const json& p) {
            std::lock_guard lock(mu_);
            events_.push_back({e, p});
        });
        set_speaker_for_tests([this](const std::string& text, const std::string&) {
            std::lock_guard lock(mu_);
            spoken_.push_back(text);
        });
        set_spoken_answerer_for_tests([this](const EmitFn&, const std::string& text, const std::string&) {
            std::lock_guard lock(mu_);
            answered_.push_back(text);
        });
        awake_ = std::make_shared<SharedCell<bool>>(false);
        activity_ = std::make_shared<SharedCell<VoiceClock::time_point>>(VoiceClock::now() - std::chrono::hours(1));
    }
    void TearDown() override {
        set_utterance_emitter_for_tests(nullptr);
        set_speaker_for_tests(nullptr);
        set_spoken_answerer_for_tests(nullptr);
        VOICE_AWAKE.store(false);
        WAKE_CONFIRM_PENDING.store(false);
    }

    std::shared_ptr<SharedContext> context_for(const std::string& text) {
        auto& slot = contexts_[text];
        if (slot) return slot;
        const auto file = dir_ / ("m" + std::to_string(contexts_.size()) + ".bin");
        testing::write_speech_model(file, {.text = " " + text});
        auto ctx = load_speech_context(file.string());
        EXPECT_TRUE(ctx) << text;
        slot = std::make_shared<SharedContext>();
        if (ctx) slot->context = std::move(*ctx);
        return slot;
    }

    // One clip that the recogniser hears as `text`.
    void hear(const std::string& text, bool final_utterance = true, double seconds = 1.0) {
        {
            std::lock_guard lock(mu_);
            events_.clear();
            spoken_.clear();
            answered_.clear();
        }
        Utterance u;
        u.wake_word = "Hey Tovin";
        u.shared_context = context_for(text);
        u.awake = awake_;
        u.last_activity = activity_;
        u.samples.assign(static_cast<std::size_t>(16000 * seconds), 0.05f);
        u.sample_rate = 16000;
        u.final_utterance = final_utterance;
        UTTERANCE_IN_PROGRESS.store(true);
        process_voice_utterance(std::move(u));
        EXPECT_FALSE(UTTERANCE_IN_PROGRESS.load());
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [e, p] : events_) out.push_back(e);
        return out;
    }
    std::optional<json> first(const std::string& name) {
        std::lock_guard lock(mu_);
        for (const auto& [e, p] : events_)
            if (e == name) return p;
        return std::nullopt;
    }

    testing::TempHome home_;
    std::filesystem::path dir_ = testing::make_temp_dir("qv-wake-");
    std::map<std::string, std::shared_ptr<SharedContext>> contexts_;
    SharedFlag awake_;
    SharedTime activity_;
    std::mutex mu_;
    std::vector<std::pair<std::string, json>> events_;
    std::vector<std::string> spoken_, answered_;
};

TEST_F(WakeLogic, NameWakesAndGreets) {
    hear("Tovin");
    EXPECT_TRUE(VOICE_AWAKE.load());
    EXPECT_TRUE(awake_->get());
    EXPECT_TRUE(CLEAR_CAPTURE_BUFFER.load());
    EXPECT_EQ(names(), (std::vector<std::string>{"wake-word-detected", "voice-transcript", "voice-state",
                                                 "voice-chat-message"}));
    EXPECT_EQ(*first("voice-chat-message"), (json{{"userMessage", "Tovin"}, {"aiResponse", "I'm listening."}}));
    EXPECT_EQ(spoken_, std::vector<std::string>{"I'm listening."});
}

TEST_F(WakeLogic, NameWithCommandRoutesIt) {
    hear("Tovin open the CRM", /*final_utterance=*/false);  // caught mid-sentence
    EXPECT_TRUE(VOICE_AWAKE.load());
    EXPECT_EQ(*first("qv-navigate"), (json{{"view", "crm"}}));
    EXPECT_EQ((*first("voice-chat-message"))["aiResponse"], "Opening CRM for you.");
    EXPECT_TRUE(spoken_.empty());
}

TEST_F(WakeLogic, PossibleWakeQuestionAndAnswers) {
    struct Case {
        const char* answer;
        bool wakes;
        const char* routed;  // nullptr: "I'm listening."
    };
    const Case cases[] = {
        {"never mind", false, nullptr},
        {"No, thanks", false, nullptr},
        {"yes", true, nullptr},
        {"what's the weather", true, "what's the weather"},
    };
    for (const auto& c : cases) {
        VOICE_AWAKE.store(false);
        hear("are you there");
        ASSERT_TRUE(WAKE_CONFIRM_PENDING.load());
        EXPECT_EQ(spoken_, std::vector<std::string>{"Did you need me?"});
        EXPECT_GE(WAKE_CONFIRM_DEADLINE_MS.load(), now_ms() + 14'000);
        hear(c.answer, false);  // not final: still pending, nothing happens
        EXPECT_TRUE(WAKE_CONFIRM_PENDING.load());
        hear(c.answer);
        EXPECT_FALSE(WAKE_CONFIRM_PENDING.load());
        EXPECT_EQ(VOICE_AWAKE.load(), c.wakes) << c.answer;
        if (!c.wakes) {
            EXPECT_EQ(names(), std::vector<std::string>{"voice-state"});
            EXPECT_EQ(*first("voice-state"), "sleeping");
        } else if (c.routed) {
            EXPECT_EQ(answered_, std::vector<std::string>{c.routed});
        } else {
            EXPECT_EQ(spoken_, std::vector<std::string>{"I'm listening."});
            EXPECT_TRUE(answered_.empty());
        }
    }
}

TEST_F(WakeLogic, LateAnswerIsAnOrdinaryClip) {
    hear("are you there");
    WAKE_CONFIRM_DEADLINE_MS.store(now_ms() - 1);
    hear("yes");
    EXPECT_FALSE(WAKE_CONFIRM_PENDING.load());
    EXPECT_FALSE(VOICE_AWAKE.load());
    EXPECT_TRUE(names().empty());
}

TEST_F(WakeLogic, QuestionNamesTheUser) {
    testing::write_file(home_.data_dir() / "user-profile.md", "# Me\r\n**Name:**\r\n  **Name:** Jane Doe\r\n");
    EXPECT_EQ(user_first_name(), "Jane");
    hear("are you there");
    EXPECT_EQ(spoken_, std::vector<std::string>{"Did you call me, Jane?"});
}

TEST_F(WakeLogic, AwakeGatesKeepAffirmations) {
    VOICE_AWAKE.store(true);
    awake_->set(true);
    hear("open the CRM", /*final_utterance=*/false);
    EXPECT_TRUE(names().empty());
    hear("no");
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(answered_.empty());
    // A bare affirmation goes on to the action-context logic.
    hear("yes");
    EXPECT_EQ(answered_, std::vector<std::string>{"yes"});
}

TEST_F(WakeLogic, GatesDropSilently) {
    VOICE_AWAKE.store(true);
    IS_SPEAKING.store(true);
    hear("open the CRM");
    EXPECT_TRUE(names().empty());
    IS_SPEAKING.store(false);
    MIC_SUPPRESSED_UNTIL_MS.store(now_ms() + 60'000);
    hear("open the CRM");
    EXPECT_TRUE(names().empty());
}

TEST_F(WakeLogic, IdleMonitor) {
    auto running = std::make_shared<SharedCell<bool>>(true);
    std::vector<std::string> states;
    const EmitFn emit = [&](const std::string&, const json& p) { states.push_back(p.get<std::string>()); };
    const auto t0 = VoiceClock::now();
    awake_->set(true);
    VOICE_AWAKE.store(true);
    activity_->set(t0);
    EXPECT_TRUE(voice_idle_check(emit, running, awake_, activity_, t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(awake_->get());
    EXPECT_TRUE(voice_idle_check(emit, running, awake_, activity_, t0 + std::chrono::seconds(60) +
                                                                        std::chrono::nanoseconds(1)));
    EXPECT_FALSE(awake_->get());
    EXPECT_FALSE(VOICE_AWAKE.load());
    EXPECT_EQ(states, std::vector<std::string>{"sleeping"});

    states.clear();
    WAKE_CONFIRM_PENDING.store(true);
    WAKE_CONFIRM_DEADLINE_MS.store(now_ms() + 60'000);
    voice_idle_check(emit, running, awake_, activity_, t0);
    EXPECT_TRUE(WAKE_CONFIRM_PENDING.load());
    WAKE_CONFIRM_DEADLINE_MS.store(now_ms() - 1);
    voice_idle_check(emit, running, awake_, activity_, t0);
    EXPECT_FALSE(WAKE_CONFIRM_PENDING.load());
    EXPECT_EQ(states, std::vector<std::string>{"sleeping"});

    running->set(false);
    EXPECT_FALSE(voice_idle_check(emit, running, awake_, activity_, t0));
}

}  // namespace
}  // namespace qv::voice
