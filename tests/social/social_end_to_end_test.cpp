// Every e-mail marketing, social-post and community command once through the
// real router with the real bundle, against the fakes of the outside
// services and the model server. The credentials sit in the test session's
// keyring under names of this test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/credentials.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/node_fake.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Returns what stands under "ok". For an error answer it records a failure with up to 400
// characters of the answer and returns null, so the caller can go on.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// Keyring entries set for the test and removed after it.
class Entries {
  public:
    // An ASSERT here leaves only this function: the test is marked as failed but runs on.
    void set(const std::string& name, const std::string& value) {
        auto entry = settings::credential_entry(name);
        ASSERT_TRUE(entry) << name;
        ASSERT_TRUE(entry->set_password(value)) << name;
        // Noted only once the value is stored, so the destructor deletes just the entries that
        // were really written.
        names_.push_back(name);
    }
    // Runs as well when an ASSERT ends the test early, so no entry outlives it. An entry that
    // cannot be opened is skipped and the result of the deletion is dropped, because cleaning up
    // must not stop halfway.
    ~Entries() {
        for (const auto& name : names_) {
            if (auto entry = settings::credential_entry(name)) (void)entry->delete_credential();
        }
    }

  private:
    std::vector<std::string> names_;
};

// Works in three batches that share one home directory: e-mail marketing, then composing and
// community posts, then sending. The third batch uses post ids from the second, so the order of
// the batches is fixed. Answers are read by position, so a command inserted into a batch shifts
// the indexes of those after it.
TEST(SocialEndToEnd, EveryCommandAgainstTheFakeServices) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // The key given here is also the value stored in the keyring below and one of the secrets
    // searched for at the end; a change has to be made in all three places.
    testing::NodeFake brevo({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_brevo_server.js"), "--key", "e2e-brevo-key"},
                            "fake e-mail service");
    testing::NodeFake social({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_social_services.js"), "--telegram-token", "42:e2e-tg"},
                             "fake social services");
    testing::NodeFake model({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_llm_server.js"), "--reply", "Fresh tools are in"},
                            "fake model server");
    // first_line() supplies the port numbers below, so a fake that did not start has to end the
    // test here.
    ASSERT_EQ(brevo.error(), "");
    ASSERT_EQ(social.error(), "");
    ASSERT_EQ(model.error(), "");
    const std::string social_base = "http://127.0.0.1:" + social.first_line();
    // One fake stands in for X, Discord and Telegram, so these three share an address. The e-mail
    // and model addresses carry a version path as well.
    testing::ScopedEnv env{{"DRAVIK_BREVO_API_URL", "http://127.0.0.1:" + brevo.first_line() + "/v3"},
                           {"DRAVIK_X_API_HOST", social_base},
                           {"DRAVIK_DISCORD_API_HOST", social_base},
                           {"DRAVIK_TELEGRAM_API_URL", social_base},
                           {"QV_OLLAMA_BASE_URL", "http://127.0.0.1:" + model.first_line() + "/v1"}};

    // A business of this test alone, so its social entries are its own.
    const std::string biz = "e2e-social-" + home.path().filename().string();
    std::filesystem::create_directories(home.data_dir());
    // Makes the test's business the active one, so commands called without a business id work on
    // it, and chooses the provider whose address was pointed at the fake above.
    testing::write_file(home.data_dir() / "config.json",
                        Json({{"activeBusinessId", biz},
                              {"skillCredKeys", {"BREVO_API_KEY"}},
                              {"llmProvider", "ollama"},
                              {"llmModel", "fake-model"}})
                            .dump());
    Entries entries;
    // The e-mail key has no business in its entry name, while the social ones below do, as in
    // skill_cred_business_<biz>_TWITTER_API_KEY.
    entries.set("skill_cred_BREVO_API_KEY", "e2e-brevo-key");
    const std::vector<std::pair<std::string, std::string>> social_creds = {
        {"TWITTER_API_KEY", "x-consumer-key"},     {"TWITTER_API_SECRET", "x-consumer-secret"},
        {"TWITTER_ACCESS_TOKEN", "x-token"},       {"TWITTER_ACCESS_SECRET", "x-token-secret"},
        {"DISCORD_BOT_TOKEN", "discord-token"},    {"TELEGRAM_BOT_TOKEN", "42:e2e-tg"},
        {"DISCORD_HOST_CHANNELS", "chan-1"},       {"TELEGRAM_HOST_CHATS", "-77"},
    };
    for (const auto& [key, value] : social_creds) entries.set("skill_cred_business_" + biz + "_" + key, value);

    const Json campaign = {{"name", "Launch"},
                           {"subject", "We launched"},
                           {"sender", {{"email", "shop@example.com"}}},
                           {"text", std::string(3000, 'w')}};  // staged on the way
    // The order carries meaning: the contact exists before the sync, the list status is asked
    // before and after it, and the campaign is created before it is tested and sent. The calls can
    // name campaign 1 in advance because the first campaign created gets that id, which is checked
    // below.
    auto first = testing::invoke_all({
        {"crm_contact_create", {{"data", {{"name", "Ada"}, {"email", "ada@example.com"}}}}},
        {"crm_brevo_list_status", Json::object()},
        {"crm_brevo_sync_contacts", {{"data", nullptr}}},
        {"crm_brevo_list_status", {{"businessId", nullptr}}},
        {"marketing_brevo_create_campaign", {{"data", campaign}}},
        {"marketing_brevo_send_test", {{"data", {{"campaignId", 1}, {"emailTo", {"me@example.com"}}}}}},
        {"marketing_brevo_send_now", {{"data", {{"campaignId", 1}}}}},
        {"marketing_brevo_send_review_item",
         {{"data", {{"item", {{"title", "Post"}}}, {"recipients", {"r@example.com"}}, {"sender", {{"email", "s@example.com"}}}}}}},
        {"marketing_brevo_send_audience_campaign", {{"data", {{"name", "All"}, {"subject", "Hi"}, {"text", "Hello"},
                                                               {"sender", {{"email", "s@example.com"}}},
                                                               {"listName", "Quorvel Users"}}}}},
        {"marketing_brevo_send_now", {{"data", {{"campaignId", 1}}}}},
    });
    const Json before = ok_of(first[1]);
    EXPECT_EQ(before["exists"], false);
    EXPECT_EQ(before["listName"], "Quorvel Users");
    const Json synced = ok_of(first[2]);
    // Ada is the only contact in this home, so one contact is synced and the list then has size 1.
    EXPECT_EQ(synced["contacts"], 1);
    EXPECT_EQ(synced["listCreated"], true);
    const Json status = ok_of(first[3]);
    EXPECT_EQ(status["listId"], synced["listId"]);
    EXPECT_EQ(status["size"], 1);
    EXPECT_EQ(ok_of(first[4])["campaignId"], 1);
    EXPECT_EQ(ok_of(first[5])["sentTo"], Json::array({"me@example.com"}));
    EXPECT_EQ(ok_of(first[6])["status"], "sent");
    EXPECT_TRUE(ok_of(first[7])["messageId"].is_string());
    EXPECT_EQ(ok_of(first[8])["status"], "sent");
    // The same campaign was sent three calls earlier, so the second attempt is refused, and the
    // error gives its name and not its id.
    EXPECT_EQ(first[9], Json({{"err", "Campaign Launch was sent already"}}));

    // The first three calls create the posts that the fourth one counts, so the counts have to
    // follow them.
    auto second = testing::invoke_all({
        {"social_posts_save", {{"rowJson", R"({"network":"x","text":"Hello from the test"})"}}},
        {"social_posts_compose", {{"requestJson", R"({"prompt":"New tools","networks":["discord","telegram"]})"}}},
        {"social_posts_save", {{"rowJson", R"({"network":"x","text":"later","scheduledAt":"2031-01-01T00:00:00Z"})"}}},
        {"social_posts_counts", Json::object()},
        {"social_connections", {{"ignored", 1}}},
        {"community_post_connections", Json::object()},
        {"community_announcement_destinations", Json::object()},
        {"community_post_run_now", {{"configJson", R"({"message":"Weekly hello"})"}, {"jobId", "e2e-job"}}},
        {"community_post_run_now", {{"configJson", R"({"message":"Weekly hello"})"}, {"jobId", "e2e-job"}}},
        {"community_announcement_send", {{"payloadJson", Json({{"message", std::string(2500, 'a')},
                                                               {"destinations", {{{"network", "telegram"}, {"target", "-5"}}}}})
                                                             .dump()}}},
        {"community_announcement_send", {{"payloadJson", R"({"message":"REFUSE","destinations":[{"network":"discord","target":"c"}]})"}}},
        {"social_posts_delete", {{"id", "ghost"}}},
    });
    const std::string x_post = ok_of(second[0])["id"];
    const Json drafts = ok_of(second[1])["posts"];
    // An ASSERT, because both drafts are indexed below. The request named two networks, and each
    // gets a draft of its own.
    ASSERT_EQ(drafts.size(), 2u);
    EXPECT_EQ(drafts[0]["text"], "Fresh tools are in");
    const std::string later = ok_of(second[2])["id"];
    // The three drafts are the saved X post and the two composed ones. The post with a time in
    // 2031 is the scheduled one, which makes 4.
    EXPECT_EQ(ok_of(second[3]), Json({{"draft", 3}, {"scheduled", 1}, {"sent", 0}, {"failed", 0}, {"cancelled", 0}, {"total", 4}}));
    const Json connections = ok_of(second[4]);
    EXPECT_EQ(connections["businessId"], biz);
    EXPECT_EQ(connections["networks"][0]["connected"], true);
    // The connection report may say that a network is connected but must not contain the
    // credential behind it.
    EXPECT_EQ(connections.dump().find("x-consumer-secret"), std::string::npos);
    EXPECT_EQ(ok_of(second[5])["discord"]["channels"], Json::array({"chan-1"}));
    // One Discord channel and one Telegram chat are in the keyring, hence two destinations here
    // and two posts in the run below.
    EXPECT_EQ(ok_of(second[6])["destinations"].size(), 2u);
    const Json run = ok_of(second[7]);
    EXPECT_EQ(run["posted"], 2);
    // The second run has the same message and job id as the first and is answered as a repeat.
    EXPECT_EQ(ok_of(second[8])["repeated"], true);
    // The payload names a single Telegram chat, so the two stored destinations are not used.
    EXPECT_EQ(ok_of(second[9])["posted"], 1);
    // The sentence gives the number reached out of the total, followed by the service's own
    // reason.
    EXPECT_EQ(second[10], Json({{"err", "Posted to 0 of 1 destinations; discord refused the message to channel c "
                                        "(HTTP 403): Missing Permissions"}}));
    // Deleting an unknown id is a successful call that answers false, not an error.
    EXPECT_EQ(second[11], Json({{"ok", false}}));

    auto third = testing::invoke_all({
        {"social_posts_send_now", {{"id", x_post}}},
        {"social_posts_send_now", {{"id", drafts[0]["id"]}}},
        {"social_posts_send_now", {{"id", drafts[1]["id"]}}},
        {"social_posts_cancel", {{"id", later}}},
        {"social_posts_cancel", {{"id", x_post}}},
        {"social_posts_list", {{"filterJson", R"({"status":"sent"})"}}},
        {"social_posts_delete", {{"id", later}}},
    });
    // Index 3 cancels the scheduled post and index 6 then deletes it. Indexes 4 and 5 are checked
    // separately because their answers are not true.
    for (int i : {0, 1, 2, 3, 6}) EXPECT_EQ(third[i], Json({{"ok", true}})) << i << " " << third[i];
    EXPECT_EQ(third[4], Json({{"ok", false}})) << "a sent post is not cancelled";
    const Json sent = ok_of(third[5]);
    // The X post and the two drafts were sent; the cancelled post must not appear under this
    // filter.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& p : sent) EXPECT_FALSE(p["remoteId"].get<std::string>().empty()) << p;
    // Searches the answers of all three batches, including those without a check of their own,
    // such as the contact's creation.
    for (const auto& answers : {first, second, third}) {
        for (const auto& a : answers) {
            for (const char* secret : {"e2e-brevo-key", "x-token-secret", "discord-token", "42:e2e-tg"})
                EXPECT_EQ(a.dump().find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace qv
