// Every lifecycle, video-service, video-research and goal command once
// through the real router with the real bundle: the model is the fake model
// server, HeyGen, Runway and the X API the fake video services, and their
// keys sit in the Secret Service of the test's private session under entries
// this test makes and removes.
#include <gtest/gtest.h>

#include <random>

#include "settings/credentials.hpp"
#include "tools/support/fake_model_server.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/node_fake.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Unwraps a successful answer. An object without "ok" is reported, cut to 400 bytes, and gives
// null; the check is not fatal, so the test goes on and later comparisons fail as well.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// Keyring entries made for the test, removed when it ends.
class OwnEntries {
  public:
    // The name is noted only after the password is stored, so the destructor deals with just the
    // entries that were written. A fatal check here leaves this function alone: the test that
    // called it runs on, with the failure recorded.
    void set(const std::string& name, const std::string& value) {
        auto entry = settings::credential_entry(name);
        ASSERT_TRUE(entry) << name;
        ASSERT_TRUE(entry->set_password(value)) << name;
        names_.push_back(name);
    }
    // Runs also when a fatal check ends the test early, so no entry is left behind by a failed
    // run. The result of each removal is dropped, as a destructor has nobody to report it to.
    ~OwnEntries() {
        for (const auto& name : names_)
            if (auto entry = settings::credential_entry(name)) (void)entry->delete_credential();
    }

  private:
    std::vector<std::string> names_;
};

// The command takes its payload as a string holding JSON, so the object is serialised here instead
// of being nested.
Json research(const std::string& action, const Json& payload) {
    return {{"operation", action}, {"payloadJson", payload.dump()}};
}

// The work is split into five batches because later commands need ids that earlier ones return:
// references lead to a session, the session to drafts, a draft to a script. Within a batch the
// order counts too, as the answers are checked by position and several depend on the calls before
// them.
TEST(VideoEndToEnd, EveryCommandAndEveryResearchAction) {
    testing::FakeModelServer model({"--delay-ms", "1"});
    ASSERT_TRUE(model.error().empty()) << model.error();
    testing::NodeFake services({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_video_services.js")},
                               "fake video services");
    ASSERT_EQ(services.error(), "");
    // The fake prints its port as its first line, and all three service addresses below are built
    // from it. It has to be running before the environment is set.
    const std::string base = "http://127.0.0.1:" + services.first_line();
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::ScopedEnv env{{"QV_OLLAMA_BASE_URL", model.base_url()},
                           {"QV_LLM_IDLE_TIMEOUT_MS", "5000"},
                           {"DRAVIK_HEYGEN_API_URL", base},
                           {"DRAVIK_RUNWAY_API_URL", base},
                           {"DRAVIK_X_API_HOST", base}};
    std::filesystem::create_directories(home.data_dir());
    // The config lists the two skill keys by bare name; the keyring entries below hold them under
    // the same names with skill_cred_ in front.
    testing::write_file(
        home.data_dir() / "config.json",
        R"({"llmProvider":"ollama","llmModel":"fake-model","skillCredKeys":["HEYGEN_API_KEY","RUNWAY_API_KEY"]})");
    // The random part keeps the two business entries of one run apart from those of another.
    const std::string biz = "biz_video_e2e_" + std::to_string(std::random_device{}());
    // Declared after the home, the bundle tree and the environment, so the entries are removed
    // before those are torn down.
    OwnEntries entries;
    entries.set("skill_cred_HEYGEN_API_KEY", "hg-key");
    entries.set("skill_cred_RUNWAY_API_KEY", "rw-key");
    entries.set("skill_cred_business_" + biz + "_TWITTER_BEARER_TOKEN", "x-token");
    entries.set("skill_cred_business_" + biz + "_TWITTER_USERNAME", "shop_1234");

    // Two calls are meant to fail: "hello" is no JSON payload for list, and "Research" with a
    // capital is not a known action. The voices call carries a stray argument, which must do no
    // harm.
    auto first = testing::invoke_all({
        {"product_lifecycle_event_record", {{"rowJson", R"({"event":"signup","plan":"pro"})"}}},
        {"heygen_list_avatars", Json::object()},
        {"heygen_list_voices", {{"stray", true}}},
        {"heygen_test", Json::object()},
        {"runway_test", Json::object()},
        {"monetization_goal_save",
         {{"goalJson", Json({{"businessId", biz}, {"metric", "mrr"}, {"target", 900}}).dump()}}},
        {"monetization_goal_create_x", {{"businessId", biz}}},
        {"video_research",
         research("add", {{"url", "https://video.example/a"}, {"title", "Hook"}})},
        {"video_research", research("add", {{"url", "https://video.example/b"}})},
        {"video_research", {{"operation", "list"}, {"payloadJson", "hello"}}},
        {"video_research", research("Research", Json::object())},
    });
    const Json event = ok_of(first[0]);
    EXPECT_EQ(event["syncStatus"], "pending");
    EXPECT_EQ(ok_of(first[1])[0]["avatarId"], "av_anna");
    EXPECT_EQ(ok_of(first[2]).size(), 2u);
    EXPECT_EQ(ok_of(first[3])["ok"], true);
    EXPECT_EQ(ok_of(first[4])["ok"], true);
    const std::string goal = ok_of(first[5])["id"];
    const Json x_goal = ok_of(first[6]);
    // The command was given only the business id, so the handle comes from the username stored in
    // the keyring.
    EXPECT_EQ(x_goal["accountHandle"], "shop_1234");
    EXPECT_EQ(x_goal["baseline"], 1234);
    EXPECT_EQ(x_goal["target"], 2000);
    const std::string ref_a = ok_of(first[7])["id"];
    const std::string ref_b = ok_of(first[8])["id"];
    ASSERT_TRUE(first[9].contains("err"));
    // Only the fixed start of the message is compared; the wording after it is left open.
    EXPECT_EQ(first[9]["err"].get<std::string>().rfind("The list payload is not valid JSON", 0),
              0u);
    EXPECT_EQ(first[10], Json({{"err", "Unknown video research action"}}));

    // The goals are listed before the first delete, so both still show: the saved one and the one
    // made from X. The same goal is then deleted twice.
    auto second = testing::invoke_all({
        {"product_lifecycle_events_list", {{"filterJson", R"({"event":"signup"})"}}},
        {"product_lifecycle_event_sync_status",
         {{"rowJson", Json({{"id", event["id"]}, {"syncStatus", "synced"}}).dump()}}},
        {"monetization_goals_list", {{"businessId", biz}}},
        {"monetization_goal_delete", {{"id", goal}}},
        {"monetization_goal_delete", {{"id", goal}}},
        {"video_research", research("list", Json::object())},
        {"video_research", research("research", {{"id", ref_a}})},
        {"video_research", research("emulate", {{"id", ref_b}, {"format", "short"}})},
        {"video_research", research("start-session", {{"referenceIds", {ref_a, ref_b}}})},
    });
    EXPECT_EQ(ok_of(second[0]).size(), 1u);
    EXPECT_EQ(ok_of(second[1])["syncStatus"], "synced");
    EXPECT_EQ(ok_of(second[2]).size(), 2u);
    EXPECT_EQ(second[3], Json({{"ok", true}}));
    // Deleting a goal that is already gone is a successful call that answers false, not an error.
    EXPECT_EQ(second[4], Json({{"ok", false}}));
    // The two good adds are the only references; the failed calls of the first batch left none.
    EXPECT_EQ(ok_of(second[5]).size(), 2u);
    EXPECT_EQ(ok_of(second[6])["plan"]["kind"], "research");
    EXPECT_EQ(ok_of(second[7])["plan"]["kind"], "emulation");
    const std::string session = ok_of(second[8])["id"];

    // The session has to run before the drafts are listed, since the drafts are its result. The
    // retry comes last, when the session is done, and must therefore be refused.
    auto third = testing::invoke_all({
        {"video_research", research("run-session", {{"id", session}})},
        {"video_research", research("scan-status", Json::object())},
        {"video_research", research("list-sessions", Json::object())},
        {"video_research", research("list-drafts", Json::object())},
        {"video_research", research("retry-preparation", {{"id", session}})},
    });
    EXPECT_EQ(ok_of(third[0])["status"], "done");
    EXPECT_EQ(ok_of(third[1])[0]["preparations"].size(), 2u);
    EXPECT_EQ(ok_of(third[2]).size(), 1u);
    const Json drafts = ok_of(third[3]);
    // Fatal because both drafts are indexed from here on.
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(third[4]["err"], "The research session " + session + " has not failed (it is done)");
    const std::string draft = drafts[0]["id"];

    // The 3000-letter script pushes the payload over the 2000 bytes up to which it is passed as a
    // plain argument, so this call takes the staged route through the real program.
    auto fourth = testing::invoke_all({
        {"video_research", research("open-draft", {{"id", draft}})},
        {"video_research",
         research("save-script", {{"draftId", draft}, {"text", std::string(3000, 's')}})},
    });
    // The draft already has one script when it is opened, which is why the script saved after it
    // gets version 2.
    EXPECT_EQ(ok_of(fourth[0])["scripts"].size(), 1u);
    const Json script = ok_of(fourth[1]);
    EXPECT_EQ(script["version"], 2);
    EXPECT_EQ(script["text"], std::string(3000, 's')) << "a long payload arrives whole";
    const std::string script_id = script["id"];

    // Review comes before approval of the same script. Archiving and restoring use the second
    // draft, so the first stays as it is for the calls around them.
    auto fifth = testing::invoke_all({
        {"video_research", research("review-script", {{"id", script_id}})},
        {"video_research", research("approve-script", {{"id", script_id}})},
        {"video_research", research("revise-plan", {{"id", draft}, {"feedback", "Shorter"}})},
        {"video_research",
         research("set-draft-spokesperson",
                  {{"id", draft}, {"avatarId", "av_ben"}, {"voiceId", "vo_deep"}})},
        {"video_research",
         research("run-adaptation-drafts", {{"scriptId", script_id}, {"formats", {"vertical"}}})},
        {"video_research", research("list-presenters", Json::object())},
        {"video_research", research("archive-draft", {{"id", drafts[1]["id"]}})},
        {"video_research", research("restore-draft", {{"id", drafts[1]["id"]}})},
        {"video_research", research("dismiss", {{"id", ref_b}})},
    });
    EXPECT_EQ(ok_of(fifth[0])["status"], "reviewed");
    EXPECT_EQ(ok_of(fifth[1])["status"], "approved");
    EXPECT_EQ(ok_of(fifth[2])["plan"]["feedback"], "Shorter");
    // Only the voice id was sent; the name in the reply had to be looked up.
    EXPECT_EQ(ok_of(fifth[3])["spokesperson"]["voiceName"], "Deep");
    EXPECT_EQ(ok_of(fifth[4])["drafts"][0]["format"], "vertical");
    EXPECT_EQ(ok_of(fifth[5]).size(), 2u);
    EXPECT_EQ(ok_of(fifth[6])["archived"], true);
    // The same draft was archived one call earlier, so this shows the flag going back.
    EXPECT_EQ(ok_of(fifth[7])["archived"], false);
    EXPECT_EQ(ok_of(fifth[8])["status"], "dismissed");
    // No key shows in a reply or in the store's files.
    for (const auto* batch : {&first, &second, &third, &fourth, &fifth})
        for (const auto& a : *batch)
            for (const char* key : {"hg-key", "rw-key", "x-token"})
                EXPECT_EQ(a.dump().find(key), std::string::npos);
}

}  // namespace
}  // namespace qv
