// The spoken-command router: which utterances become page events, section
// expansions, the hearing check or a conversational answer; the helpers
// that read the assistant's name and cut the command after it.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "voice/speech_output.hpp"
#include "voice/spoken_router.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using nlohmann::json;

// Routes utterances through the spoken-command router and checks which events come out, in what
// order, and whether the conversational answerer is called. The fixture swaps the process-wide
// answerer and speaker for lambdas that record into its vectors. Its route helper empties the
// event, answer and speech records first, so one test can send many phrases in turn. Most handled
// commands end in a reply event without an answer, while a home follow-up both navigates and is
// answered. The closing tests call the name helpers directly.
struct Event {
    std::string name;
    json payload;
};

// Each test gets a new fixture and so a new temporary home. With no config file in it the
// assistant's name falls back to "Tovin", which the utterance table relies on.
class SpokenRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda captures this fixture and is held globally, so it must be removed before the
        // fixture is destroyed.
        set_spoken_answerer_for_tests([this](const EmitFn&, const std::string& text, const std::string& name) {
            answered_.push_back(text);
            names_.push_back(name);
        });
        set_speaker_for_tests([this](const std::string& text, const std::string&) { spoken_.push_back(text); });
        // The deadline is shared by the whole process. Starting from zero means a later value
        // ahead of the clock was set during this test.
        MIC_SUPPRESSED_UNTIL_MS.store(0);
    }
    // Runs after a failed assertion too, so neither the captured fixture nor an open support
    // session carries over into the next test.
    void TearDown() override {
        set_spoken_answerer_for_tests(nullptr);
        set_speaker_for_tests(nullptr);
        (void)voice::set_support_voice_session("main", "qv-test", false);
    }
    // Records are cleared before routing, not after, so the checks that follow see one utterance.
    // names_ is left alone and grows through the test, which makes names_[0] the first name handed
    // over.
    void route(const std::string& text) {
        events_.clear();
        answered_.clear();
        spoken_.clear();
        route_spoken_command([this](const std::string& e, const json& p) { events_.push_back({e, p}); }, text);
    }
    // Returns a copy of the first matching payload. An event whose payload is JSON null still
    // counts as found, since only a missing event gives nullopt.
    std::optional<json> first(const std::string& name) const {
        for (const auto& e : events_)
            if (e.name == name) return e.payload;
        return std::nullopt;
    }

    testing::TempHome home_;
    std::vector<Event> events_;
    std::vector<std::string> answered_, names_, spoken_;
};

// A null field is itself an expectation: no such event, or, for reply, that the utterance goes to
// the answerer.
struct NavCase {
    const char* text;
    const char* view;     // qv-navigate view, or nullptr
    const char* section;  // qv-expand-section, or nullptr
    const char* reply;    // aiResponse of the navigation reply, or nullptr (answered instead)
};

TEST_F(SpokenRouter, TableOfUtterances) {
    // Near pairs mark the limits of matching. "expand tools" opens a section but "show me tools"
    // is answered; "pending approvals" navigates but "approvals" alone does not; "create a new
    // campaign" is answered, while "open campaigns and create a post" goes to the page. Case, a
    // closing stop and a leading "the" do not matter.
    const NavCase cases[] = {
        {"accounting", "accounting", nullptr, "Opening Accounting for you."},
        {"show the content forge.", nullptr, "content-forge", "Expanding Content Forge."},
        {"expand tools", nullptr, "system", "Expanding System."},
        {"Open AI", nullptr, "intelligence", "Expanding Intelligence."},
        {"show me tools", nullptr, nullptr, nullptr},
        {"campaign analytics", "marketing-production", nullptr, "Opening Campaigns for you."},
        {"open the settings page", "core-settings", nullptr, "Opening Settings for you."},
        {"create a new campaign", nullptr, nullptr, nullptr},
        {"open campaigns and create a post", "marketing-production", nullptr, "Opening Campaigns for you."},
        {"what's new in the news today", nullptr, nullptr, nullptr},
        {"approvals", nullptr, nullptr, nullptr},
        {"pending approvals", "review-queue", nullptr, "Opening Review Queue for you."},
        {"open the CRM", "crm", nullptr, "Opening CRM for you."},
    };
    for (const auto& c : cases) {
        route(c.text);
        const auto nav = first("qv-navigate");
        const auto section = first("qv-expand-section");
        // A missing event and a null expectation both turn into an empty string, so one comparison
        // covers presence and value.
        EXPECT_EQ(nav ? nav->value("view", "") : "", c.view ? c.view : "") << c.text;
        if (nav) {
            // Home navigation sends settingsTab even when it is null, so a payload without the key
            // shows that the general table matched.
            EXPECT_FALSE(nav->contains("settingsTab")) << c.text;
        }
        EXPECT_EQ(section ? section->value("section", "") : "", c.section ? c.section : "") << c.text;
        if (c.reply) {
            EXPECT_TRUE(answered_.empty()) << c.text;
            // The size is asserted first because front() and back() are undefined on an empty
            // vector. A handled command sends at least the searching state, the page or section
            // event, the chat message and the listening state.
            ASSERT_GE(events_.size(), 4u) << c.text;
            EXPECT_EQ(events_.front().name, "voice-state") << c.text;
            EXPECT_EQ(events_.front().payload, "searching") << c.text;
            EXPECT_EQ(events_.back().payload, "listening") << c.text;
            const auto chat = first("voice-chat-message");
            ASSERT_TRUE(chat) << c.text;
            EXPECT_EQ((*chat)["aiResponse"], c.reply) << c.text;
            EXPECT_EQ((*chat)["userMessage"], c.text) << c.text;
            // Navigation replies are shown in the chat but not handed to the speaker.
            EXPECT_TRUE(spoken_.empty()) << c.text;
        } else {
            ASSERT_EQ(answered_.size(), 1u) << c.text;
            EXPECT_EQ(answered_[0], c.text);
            EXPECT_EQ(names_[0], "Tovin");
            const auto chat = first("voice-chat-message");
            ASSERT_TRUE(chat) << c.text;
            // The chat message goes out with an empty reply, so the user's words can appear before
            // an answer exists.
            EXPECT_EQ((*chat)["aiResponse"], "") << c.text;
            // Handing over to the answerer also pushes the microphone's suppression deadline past
            // the current time.
            EXPECT_GT(MIC_SUPPRESSED_UNTIL_MS.load(), now_ms()) << c.text;
        }
    }
}

TEST_F(SpokenRouter, EveryNavigationRowAndDisplayName) {
    // Each row names a different view. The spoken word is often not the view's id: "bank" leads to
    // accounting and "automations" to calendar.
    const std::pair<const char*, const char*> rows[] = {
        {"dashboard", "command-center-radial"}, {"content production", "marketing-production"},
        {"reports", "analytics"}, {"strategy", "growth-plan"}, {"review queue", "review-queue"},
        {"people", "crm"}, {"to-do", "todo"}, {"bank", "accounting"}, {"automations", "calendar"},
        {"headlines", "business-pulse"}, {"products", "products"}, {"reels", "reel-studio"},
        {"images", "image-studio"}, {"sites", "website-studio"}, {"amplification", "influencer-ops"},
        {"investors", "investor-ops"}, {"bot team", "bot-agents"}, {"telegram", "community-manager"},
        {"preferences", "core-settings"}, {"files", "projects"}, {"ideas", "brainstorm"},
        {"writing", "long-form"}, {"posting", "social-hub"}, {"talking heads", "talking-heads"},
        {"runway", "cinematic-clips"}, {"purpose", "true-calling"}, {"business planner", "build-a-business"},
        {"guides", "intelligence-hub"}, {"web browser", "browser"}, {"extensions", "plugins"},
        {"baby bot", "baby-bot"},
        {"vault", "security-vault"}, {"system health", "diagnostics"}, {"bugs", "bug-tracking"},
        {"mission logs", "mission-logs"},
    };
    for (const auto& [text, view] : rows) {
        route(std::string("open ") + text);
        const auto nav = first("qv-navigate");
        // A hard assertion, because the optional is dereferenced below.
        ASSERT_TRUE(nav) << text;
        if (std::string(text) == "baby bot") {
            // The home resolver claims it first, with its own label.
            EXPECT_EQ((*nav)["view"], "baby-bot");
            EXPECT_TRUE(nav->contains("settingsTab"));
            EXPECT_EQ((*first("voice-chat-message"))["aiResponse"], "Opening AI Academy for you.");
            continue;
        }
        EXPECT_EQ((*nav)["view"], view) << text;
    }
    // Ids with a title get it; the others come back unchanged. The lookup is case-sensitive: "Crm"
    // passes through, although the page "crm" is announced as "CRM".
    EXPECT_EQ(section_display_name("intelligence-hub"), "How To's");
    EXPECT_EQ(section_display_name("long-form"), "Blogs & Articles");
    EXPECT_EQ(section_display_name("mission-logs"), "Audit Log");
    EXPECT_EQ(section_display_name("Crm"), "Crm");
    EXPECT_EQ(section_display_name("unknown-page"), "unknown-page");
}

// These phrases are claimed by the home resolver, whose replies end in "for you." even for an
// expansion, unlike the general table's "Expanding System."
TEST_F(SpokenRouter, HomeNavigationFirst) {
    route("open my profile");
    ASSERT_TRUE(first("qv-navigate"));
    // Whole objects are compared, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(*first("qv-navigate"), (json{{"view", "core-settings"}, {"settingsTab", "profile"}}));
    EXPECT_EQ((*first("voice-chat-message"))["aiResponse"], "Opening My Profile for you.");
    EXPECT_EQ(events_.back().payload, "listening");

    route("home tools");
    EXPECT_EQ(*first("qv-expand-section"), (json{{"section", "my-home"}}));
    EXPECT_EQ((*first("voice-chat-message"))["aiResponse"], "Expanding My Home for you.");

    route("podcasts");
    // The tab must be present and null; leaving the key out would not compare equal.
    EXPECT_EQ(*first("qv-navigate"), (json{{"view", "podcasts"}, {"settingsTab", nullptr}}));

    // A follow-up: navigate, no reply, and the whole utterance is answered.
    route("book a meeting and then open the podcasts");
    // Only the second half names a page, yet the answerer gets the full sentence, so the meeting
    // request is not lost.
    EXPECT_EQ((*first("qv-navigate"))["view"], "podcasts");
    ASSERT_EQ(answered_.size(), 1u);
    EXPECT_EQ(answered_[0], "book a meeting and then open the podcasts");
    EXPECT_EQ((*first("voice-chat-message"))["aiResponse"], "");
}

TEST_F(SpokenRouter, HearingCheck) {
    // Case and punctuation are ignored, but the phrase has to fit: the added "now" further down
    // makes it an ordinary question for the answerer.
    for (const char* text : {"Can you hear me, OK?", "do you hear me", "CAN YOU HEAR MY VOICE"}) {
        route(text);
        EXPECT_TRUE(answered_.empty()) << text;
        ASSERT_EQ(spoken_.size(), 1u) << text;
        EXPECT_EQ(spoken_[0], kHearingAnswer);
        // Unlike navigation, this path ends on the chat message and sends no listening state after
        // it, while its fixed sentence goes to the speaker.
        EXPECT_EQ(events_.back().name, "voice-chat-message");
        EXPECT_EQ(events_.back().payload["aiResponse"], kHearingAnswer);
    }
    route("can you hear me now");
    EXPECT_EQ(answered_.size(), 1u);
    EXPECT_TRUE(spoken_.empty());
}

TEST_F(SpokenRouter, SupportSessionSilencesEverything) {
    // The session must really be open before anything is routed, since "open the CRM" otherwise
    // navigates, as the table shows. TearDown closes it with the same two ids.
    ASSERT_TRUE(voice::set_support_voice_session("main", "qv-test", true));
    route("open the CRM");
    route("what time is it");
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(answered_.empty());
}

TEST_F(SpokenRouter, AssistantName) {
    // An empty name, a wrong type, unreadable JSON and a missing key all give the default.
    const std::pair<const char*, const char*> configs[] = {
        {R"({"aiName":"Nova"})", "Nova"}, {R"({"aiName":""})", "Tovin"}, {R"({"aiName":5})", "Tovin"},
        {"not json", "Tovin"},           {R"({})", "Tovin"},
    };
    for (const auto& [config, name] : configs) {
        testing::write_file(home_.data_dir() / "config.json", config);
        EXPECT_EQ(configured_ai_name(), name) << config;
    }
    // The last case is no file at all, after the loop has left one behind.
    std::filesystem::remove(home_.data_dir() / "config.json");
    EXPECT_EQ(configured_ai_name(), "Tovin");
}

TEST_F(SpokenRouter, CommandAfterName) {
    // The cut is made after the first mention, then punctuation and spaces are skipped, so "Tovin,
    // , ." leaves nothing and gives nullopt. A second mention stays in the command. The name
    // matches in any case, but the rest keeps its own letters.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Hey Tovin, open the calendar", "open the calendar"},
        {"Tovin... what time is it", "what time is it"},
        {"hey tovin", std::nullopt},
        {"Tovin.", std::nullopt},
        {"Tovin, , .", std::nullopt},
        {"Hey Tovin. Tovin, open files", "Tovin, open files"},
        {"ok TOVIN Open The CRM", "Open The CRM"},
        {"nothing here", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(command_after_name(text, "Tovin"), want) << text;
    // Lower-casing that changes lengths still answers a whole rest.
    EXPECT_EQ(command_after_name("İİ tovin open files", "Tovin"), "open files");
}

}  // namespace
}  // namespace qv::voice
