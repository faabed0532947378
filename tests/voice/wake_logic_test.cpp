// The utterance handler with the real router: a scripted recogniser (a
// generated model that always hears the chosen text), events and speech
// recorded. Wake rules, the wake question, the awake gates, the duplicate
// drop, the echo drop and the idle monitor.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "voice/voice_support.hpp"
#include "voice/speech_output.hpp"
#include "voice/spoken_router.hpp"
#include "voice/utterance.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using nlohmann::json;

// Each test sends clips straight into process_voice_utterance through hear() and reads what the
// three hooks recorded. The awake state exists twice, as the global VOICE_AWAKE and as the cell
// awake_ handed over with the clip, so tests that start awake mostly set both.
class WakeLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        // These flags belong to the process, not to the fixture, so whatever an earlier test left
        // set would change how the first clip is handled.
        for (auto* f : {&VOICE_AWAKE, &PTT_MODE, &WAKE_CONFIRM_PENDING, &IS_SPEAKING, &CLEAR_CAPTURE_BUFFER,
                        &UTTERANCE_IN_PROGRESS})
            f->store(false);
        MIC_SUPPRESSED_UNTIL_MS.store(0);
        WAKE_CONFIRM_DEADLINE_MS.store(0);
        // Recognition may take seconds here: the windows count only the
        // time the tests move on.
        freeze_voice_clock_for_tests(true);
        // Both memories outlive a test as well: a sentence left in them could make the next test's
        // clip look like an echo or a repeat.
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
        // Stands in for the answer to a routed question: the text is noted and nothing is spoken,
        // so spoken_ holds only what the handler says itself.
        set_spoken_answerer_for_tests([this](const EmitFn&, const std::string& text, const std::string&) {
            std::lock_guard lock(mu_);
            answered_.push_back(text);
        });
        awake_ = std::make_shared<SharedCell<bool>>(false);
        // Far beyond the 60 s idle limit. A test that depends on the idle time sets its own start,
        // as IdleMonitor does.
        activity_ = std::make_shared<SharedCell<VoiceClock::time_point>>(VoiceClock::now() - std::chrono::hours(1));
    }
    void TearDown() override {
        // The hooks capture this fixture, so they have to go before it is destroyed.
        set_utterance_emitter_for_tests(nullptr);
        set_speaker_for_tests(nullptr);
        set_spoken_answerer_for_tests(nullptr);
        VOICE_AWAKE.store(false);
        WAKE_CONFIRM_PENDING.store(false);
        freeze_voice_clock_for_tests(false);
    }

    // One clip that the recogniser hears as `text`.
    void hear(const std::string& text, bool final_utterance = true, double seconds = 1.0) {
        {
            // Each clip starts with empty records, so the checks after hear() concern that clip
            // alone. The lock ends with this block because the hooks take the same mutex, which
            // cannot be locked twice by one thread.
            std::lock_guard lock(mu_);
            events_.clear();
            spoken_.clear();
            answered_.clear();
        }
        Utterance u = recognizer_.clip(text, final_utterance, seconds);
        u.awake = awake_;
        u.last_activity = activity_;
        // Set here as the capture side would have it while a clip is being handled. The handler
        // must clear it on every path, dropped clips included, which is why the check sits in this
        // helper.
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
    // Answers a copy of the payload, which stays valid when the next hear() clears the events.
    std::optional<json> first(const std::string& name) {
        std::lock_guard lock(mu_);
        for (const auto& [e, p] : events_)
            if (e == name) return p;
        return std::nullopt;
    }

    // Every conversational route holds the microphone off for 1.5 s, and a
    // spoken answer for longer: the next clip comes once that has passed.
    void after_suppression() {
        const std::uint64_t until = MIC_SUPPRESSED_UNTIL_MS.load(), now = now_ms();
        // Lands 1 ms past the end: with the mute until 11,500 and the clock at 10,000 it moves on
        // by 1,501. The test before it also keeps the unsigned difference from wrapping.
        if (until >= now) advance_voice_clock_for_tests(until - now + 1);
    }
    std::vector<std::string> answered() {
        std::lock_guard lock(mu_);
        return answered_;
    }

    testing::TempHome home_;
    testing::ScriptedRecognizer recognizer_;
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
    // The whole list is compared, so an extra event or another order fails too.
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
    // A command that comes with the name is carried out at once; the greeting belongs to the bare
    // name, and the reply is only shown in the chat.
    EXPECT_TRUE(spoken_.empty());
}

TEST_F(WakeLogic, PossibleWakeQuestionAndAnswers) {
    struct Case {
        const char* answer;
        bool wakes;
        const char* routed;  // nullptr: "I'm listening."
    };
    // A refusal leaves the assistant asleep, a plain yes brings the greeting, and any other
    // sentence both wakes it and is routed as a question of its own.
    const Case cases[] = {
        {"never mind", false, nullptr},
        {"No, thanks", false, nullptr},
        {"yes", true, nullptr},
        {"what's the weather", true, "what's the weather"},
    };
    for (const auto& c : cases) {
        // The round before may have ended awake, and the question is only asked of a sleeping
        // assistant.
        VOICE_AWAKE.store(false);
        hear("are you there");
        ASSERT_TRUE(WAKE_CONFIRM_PENDING.load());
        EXPECT_EQ(spoken_, std::vector<std::string>{"Did you need me?"});
        // Checks a lower bound only: the question must stay open for at least 14 s of the voice
        // clock.
        EXPECT_GE(WAKE_CONFIRM_DEADLINE_MS.load(), now_ms() + 14'000);
        hear(c.answer, false);  // not final: still pending, nothing happens
        EXPECT_TRUE(WAKE_CONFIRM_PENDING.load());
        hear(c.answer);
        EXPECT_FALSE(WAKE_CONFIRM_PENDING.load());
        EXPECT_EQ(VOICE_AWAKE.load(), c.wakes) << c.answer;
        if (!c.wakes) {
            // A refusal sends the new state and nothing else, neither a transcript nor a chat
            // message.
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
    // Only the deadline moves, the pending flag stays set. The handler itself must therefore
    // notice that the answer is late, without the idle monitor having cleared the flag first.
    WAKE_CONFIRM_DEADLINE_MS.store(now_ms() - 1);
    hear("yes");
    EXPECT_FALSE(WAKE_CONFIRM_PENDING.load());
    EXPECT_FALSE(VOICE_AWAKE.load());
    EXPECT_TRUE(names().empty());
}

TEST_F(WakeLogic, QuestionNamesTheUser) {
    // The first name line is empty and must be passed over; the second is indented. Lines end in
    // CRLF, and only the first word of the value is used.
    testing::write_file(home_.data_dir() / "user-profile.md", "# Me\r\n**Name:**\r\n  **Name:** Jane Doe\r\n");
    EXPECT_EQ(user_first_name(), "Jane");
    hear("are you there");
    EXPECT_EQ(spoken_, std::vector<std::string>{"Did you call me, Jane?"});
}

TEST_F(WakeLogic, AwakeGatesKeepAffirmations) {
    VOICE_AWAKE.store(true);
    awake_->set(true);
    // Awake, an unfinished clip is dropped, whereas a sleeping assistant acts on one that holds
    // its name, as NameWithCommandRoutesIt shows.
    hear("open the CRM", /*final_utterance=*/false);
    EXPECT_TRUE(names().empty());
    hear("no");
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(answered_.empty());
    // A bare affirmation goes on to the action-context logic.
    hear("yes");
    EXPECT_EQ(answered_, std::vector<std::string>{"yes"});
}

TEST_F(WakeLogic, SameUtteranceWithinTwelveSecondsIsDropped) {
    VOICE_AWAKE.store(true);
    awake_->set(true);
    hear("tell me a joke");
    EXPECT_EQ(answered(), std::vector<std::string>{"tell me a joke"});
    // Without this the mute after the first answer could drop the clip, and the test would not
    // reach the duplicate rule.
    after_suppression();
    hear("Tell me   a joke");  // the same words
    EXPECT_TRUE(answered().empty());
    // A repeat still shows its transcript, unlike a clip stopped at a gate, which sends no event.
    // That tells the two kinds of drop apart.
    EXPECT_EQ(names(), std::vector<std::string>{"voice-transcript"});
    hear("what is new");
    EXPECT_EQ(answered(), std::vector<std::string>{"what is new"});
    after_suppression();
    // Every repeat pushes the window on: 11 s after the last repeat is still
    // within it, though the first routing was longer ago.
    for (int i = 0; i < 3; ++i) {
        hear("what is new");
        EXPECT_TRUE(answered().empty()) << i;
        // The repeats come at 0, 11 and 22 s after the mute ended. The third is over 22 s past the
        // routing but only 11 s past the second, so it is dropped.
        advance_voice_clock_for_tests(11'000);
    }
    // 11 s from the loop and 1 s here make 12 s since the last repeat, and exactly 12 s already
    // counts as outside the window.
    advance_voice_clock_for_tests(1'000);
    hear("what is new");
    EXPECT_EQ(answered(), std::vector<std::string>{"what is new"});
}

TEST_F(WakeLogic, PushToTalkTakesExactlyOneClipInEveryMode) {
    for (bool awake : {true, false}) {
        VOICE_AWAKE.store(awake);
        awake_->set(awake);
        PTT_MODE.store(true);
        // Holds the name and a command, which would wake a sleeping assistant; push-to-talk must
        // come before those rules and only pass the text on.
        hear("Tovin open the CRM", /*final_utterance=*/false);
        EXPECT_FALSE(PTT_MODE.load());
        EXPECT_EQ(VOICE_AWAKE.load(), awake);
        EXPECT_EQ(names(), (std::vector<std::string>{"voice-ptt-transcript", "voice-state"}));
        EXPECT_EQ(*first("voice-ptt-transcript"), "Tovin open the CRM");
        // Sent in both rounds, even though VOICE_AWAKE keeps its value when the assistant was
        // awake.
        EXPECT_EQ(*first("voice-state"), "sleeping");
        EXPECT_TRUE(answered().empty());
    }
    // The clip after it is handled by mode again.
    hear("Tovin");
    // The loop ended with the sleeping round, so it is the name in this clip that wakes it.
    EXPECT_TRUE(VOICE_AWAKE.load());
    EXPECT_EQ(spoken_, std::vector<std::string>{"I'm listening."});
}

// The assistant's own words heard back are an echo whenever the clip began:
// while the microphone was still muted, just after, or long after.
TEST_F(WakeLogic, EchoRule) {
    struct Case {
        const char* spoken;
        const char* heard;
        std::int64_t began_after_mute_ms;  // negative: began while muted
        bool dropped;
    };
    // Word order does not matter: "is", "it" and "sunny" were all spoken, 0.75 of the clip's
    // words, and it is dropped; "is" and "it" alone make 0.5, and it passes. The limit lies
    // between these two.
    const Case cases[] = {
        {"it is sunny today", "It is sunny today", -1'800, true},
        {"it is sunny today", "It is sunny today", 500, true},
        {"it is sunny today", "It is sunny today", 60'000, true},
        {"it is sunny today", "sunny today", 500, true},              // contained
        {"it is sunny today", "is it sunny tomorrow", 500, true},     // 3 of 4 words
        {"it is sunny today", "is it raining tomorrow", 500, false},  // 2 of 4
        {"it is sunny today", "is it raining tomorrow", -1'800, false},
        {"want me to look up the weather?", "look up the weather", -1'800, true},
        {"want me to look up the weather?", "look up the weather", 500, true},
        {"", "It is sunny today", 500, false},  // nothing spoken yet
    };
    VOICE_AWAKE.store(true);
    awake_->set(true);
    for (const auto& c : cases) {
        set_last_spoken(c.spoken);
        // Two cases in a row use the same sentence while the clock stands still. Without the reset
        // the second would be dropped as a repeat, not judged as an echo.
        reset_routed_utterance();
        // A two-second clip that ends now.
        MIC_SUPPRESSED_UNTIL_MS.store(now_ms() - 2'000 - c.began_after_mute_ms);
        ::testing::internal::CaptureStdout();
        hear(c.heard, true, 2.0);
        // Taken before the checks, so that their failure messages reach the real output.
        const std::string console = ::testing::internal::GetCapturedStdout();
        if (c.dropped) {
            EXPECT_TRUE(names().empty()) << c.heard << " " << c.began_after_mute_ms;
            EXPECT_TRUE(answered().empty()) << c.heard << " " << c.began_after_mute_ms;
            // The printed line shows that the echo rule made the drop, since the other drops leave
            // the same empty records.
            EXPECT_NE(console.find("🚫 Zera filtered"), std::string::npos) << console;
        } else {
            EXPECT_EQ(answered(), std::vector<std::string>{c.heard})
                << c.heard << " " << c.began_after_mute_ms;
        }
    }
}

TEST_F(WakeLogic, GatesDropSilently) {
    VOICE_AWAKE.store(true);
    IS_SPEAKING.store(true);
    hear("open the CRM");
    EXPECT_TRUE(names().empty());
    // Cleared first, so that the mute set next is the only gate left to stop the same command.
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
    // Exactly 60 s is still awake and one nanosecond more is not. The time is passed in, so no
    // clock has to move.
    EXPECT_TRUE(voice_idle_check(emit, running, awake_, activity_, t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(awake_->get());
    // The answer says whether the monitor should go on, not whether it fell asleep: it is true on
    // both sides of the limit.
    EXPECT_TRUE(voice_idle_check(emit, running, awake_, activity_, t0 + std::chrono::seconds(60) +
                                                                        std::chrono::nanoseconds(1)));
    EXPECT_FALSE(awake_->get());
    EXPECT_FALSE(VOICE_AWAKE.load());
    EXPECT_EQ(states, std::vector<std::string>{"sleeping"});

    states.clear();
    WAKE_CONFIRM_PENDING.store(true);
    WAKE_CONFIRM_DEADLINE_MS.store(now_ms() + 60'000);
    // At t0 no idle time has passed, so only the deadline of the wake question can change anything
    // in these two calls.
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
