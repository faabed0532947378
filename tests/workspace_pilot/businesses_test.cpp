// The pilot's view of the businesses (read_businesses against a recording
// fake backend and once against the real bundle, find_shared_workspace_business)
// and the business access answer through the credential server's route.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "settings/credential_server.hpp"
#include "tools/support/fake_reply.hpp"
#include "workspace_pilot/business_access.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The fixture's base wants a function that registers commands; these tests call read_businesses
// directly, so the table stays empty.
void no_commands(router::CommandTable&) {}

class ReadBusinesses : public testing::FakeReplyTest {
  protected:
    ReadBusinesses() : FakeReplyTest(no_commands) {}
    // Folds both outcomes into one string for the case table. The "name:" prefix keeps a business
    // name from passing as an error sentence and makes an empty name visible as "name:".
    std::string read(const std::string& id) {
        auto r = read_businesses(id);
        return r ? "name:" + *r : r.error();
    }
};

TEST_F(ReadBusinesses, TheIdRuleThenOneRunOfTheList) {
    // The entries cover odd backend data: the 7 is skipped as a non-object, the text "true" does
    // not make shop personal, and "twice" has a personal entry ahead of an ordinary one with the
    // same id.
    const Json list = {{"success", true},
                       {"data",
                        {7,
                         {{"id", "personal"}, {"name", "Me"}, {"isPersonal", true}},
                         {{"id", "shop"}, {"name", "Shop"}, {"isPersonal", "true"}},
                         {{"id", "numbered"}, {"name", 5}},
                         {{"id", "empty"}, {"name", ""}},
                         {{"id", "twice"}, {"name", "First"}, {"isPersonal", true}},
                         {{"id", "twice"}, {"name", "Second"}},
                         {{"id", std::string(100, 'L')}, {"name", "Long"}}}}};
    reply_with(list.dump());
    struct Case {
        std::string id;
        std::string answer;
        std::size_t runs;
    };
    // runs is how often the backend may be called: 0 when the id itself is refused, such as 101
    // characters against the limit of 100, and 1 otherwise. A name that is not text becomes
    // "Business", but an empty one is kept. For "twice" the first entry decides, and "SHOP" shows
    // that ids are case-sensitive.
    const std::vector<Case> cases = {
        {std::string(100, 'L'), "name:Long", 1},
        {std::string(101, 'L'), "Invalid business", 0},
        {"a.b", "Invalid business", 0},
        {"", "Invalid business", 0},
        {"personal", "Personal stays local; select a business", 1},
        {"shop", "name:Shop", 1},
        {"numbered", "name:Business", 1},
        {"empty", "name:", 1},
        {"twice", "Personal stays local; select a business", 1},
        {"ghost", "Business is unavailable", 1},
        {"SHOP", "Business is unavailable", 1},
    };
    for (const auto& c : cases) {
        // The fake backend's log grows with each run, so it is deleted first and requests() then
        // counts this case alone.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        EXPECT_EQ(read(c.id), c.answer) << c.id;
        auto sent = requests();
        // Has to be an ASSERT, because the next check indexes sent[0].
        ASSERT_EQ(sent.size(), c.runs) << c.id;
        if (c.runs) {
            EXPECT_EQ(sent[0].args, Json::array({"crm-businesses-list"}));
        }
    }

    // Data that is not a list means the businesses cannot be read, whereas an empty list was read
    // properly and just lacks the shop.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {R"({"success":false,"error":"x"})", "Cannot read businesses"},
        {R"({"success":true,"data":{}})", "Cannot read businesses"},
        {R"({"success":true,"data":[]})", "Business is unavailable"},
        {R"([1,2])", "Cannot read businesses"},
        {"not json", "Cannot read businesses"},
        // The success flag is not consulted.
        {R"({"success":false,"data":[{"id":"shop","name":"Shop"}]})", "name:Shop"},
    };
    for (const auto& [text, answer] : replies) {
        reply_with(text);
        EXPECT_EQ(read("shop"), answer) << text;
    }
}

TEST(ReadBusinessesBundle, NamesComeFromTheRealBusinessList) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    auto list = backend::run_node_api({"crm-businesses-list"});
    ASSERT_TRUE(list) << list.error();
    // The personal business is expected at the head of the list; the assertion below stops the
    // test if that changes, since its id is used later for the refusal.
    const Json personal = Json::parse(*list)["data"][0];
    ASSERT_EQ(personal["isPersonal"], true);
    // The directory and description are the two values find_shared_workspace_business matches on,
    // so this entry can also serve the lookup at the end.
    auto created = backend::run_node_api(
        {"crm-business-create",
         R"({"name":"Acme","directory":"join-1","description":"Shared Team workspace"})"});
    ASSERT_TRUE(created) << created.error();
    const std::string id = Json::parse(*created)["data"]["id"];

    auto name = read_businesses(id);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "Acme");
    auto refused = read_businesses(personal["id"]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Personal stays local; select a business");

    // The list is fetched again because the first one was read before Acme was created.
    auto again = backend::run_node_api({"crm-businesses-list"});
    ASSERT_TRUE(again);
    auto found = find_shared_workspace_business(Json::parse(*again)["data"], "join-1");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["id"], id);
}

TEST(SharedWorkspaceBusiness, TheFirstEntryMadeForTheJoin) {
    // The entries before "d" each miss by one thing: "a" has a trailing space in its description,
    // "b" is truly personal and "c" has another directory. "d" counts as shared because its
    // isPersonal is the text "true" and not a boolean. "e" matches as well but comes later, so "d"
    // is the answer.
    const Json list = {
        "x",
        {{"id", "a"}, {"directory", "join"}, {"description", "Shared Team workspace "}},
        {{"id", "b"}, {"directory", "join"}, {"description", "Shared Team workspace"}, {"isPersonal", true}},
        {{"id", "c"}, {"directory", "other"}, {"description", "Shared Team workspace"}},
        {{"id", "d"}, {"directory", "join"}, {"description", "Shared Team workspace"}, {"isPersonal", "true"}},
        {{"id", "e"}, {"directory", "join"}, {"description", "Shared Team workspace"}},
    };
    auto found = find_shared_workspace_business(list, "join");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["id"], "d");
    EXPECT_FALSE(find_shared_workspace_business(list, "none"));
    // An object in place of the list gives no match rather than an error.
    EXPECT_FALSE(find_shared_workspace_business(Json::object(), "join"));
}

// The business access answer as the credential server's route gives it.
class BusinessAccessRoute : public ::testing::Test {
  protected:
    // The credential server reaches the access rule through an installed check, so it must be in
    // place before the first post.
    void SetUp() override { install_business_access_check(); }
    // The check is shared by the whole process and is taken out again, so that later tests do not
    // run with it.
    void TearDown() override {
        settings::set_business_access_check(nullptr);
        (void)accounts::reset_verified_account();
    }
    // Sends a body through the server's request handling without a socket and returns the status
    // and body as one string, for example "200 OK {...}". Content-Length is taken from the body,
    // and the token and port match those passed to the server below.
    std::string post(const std::string& body) {
        std::string request = "POST /business-access HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n"
                              "x-dravik-credential-token: tok\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        bool given = false;
        // Hands over the whole request on the first call and nothing afterwards, as a connection
        // would that has ended. Without the flag, a server asking for more would receive the same
        // request again.
        auto read_more = [&](std::size_t) -> std::optional<std::string> {
            if (given) return std::nullopt;
            given = true;
            return request;
        };
        auto answer = settings::answer_credential_request(read_more, "tok", 4321);
        // No answer at all means the server dropped the request; the marker text keeps that apart
        // from an HTTP status.
        if (!answer) return "<closed>";
        const auto status_end = answer->find("\r\n");
        // "HTTP/1.1 " is 9 characters long, so the text from 9 to the first line break is the
        // status. The body starts 4 characters after the blank line's beginning, past its two line
        // breaks.
        return answer->substr(9, status_end - 9) + " " + answer->substr(answer->find("\r\n\r\n") + 4);
    }
    // Saves a complete connection, with credentialRef built from the id because the loader
    // compares the two, so the owner is what varies between businesses.
    void save_connection_of(const std::string& id, const std::string& owner) {
        fs::create_directories(pilots());
        const Json c = {{"businessId", id},
                        {"name", "Shop"},
                        {"workspaceId", "ws_1"},
                        {"endpoint", "https://h.test"},
                        {"credentialRef", "workspace-pilot-session-" + id},
                        {"userId", "u1"},
                        {"deviceId", "d1"},
                        {"isHost", false},
                        {"localAccountId", owner}};
        testing::write_file(pilots() / (id + ".json"), c.dump());
    }
    fs::path pilots() const { return home_.data_dir() / "workspace-pilots"; }
    testing::TempHome home_;
};

TEST_F(BusinessAccessRoute, EachBusinessByItsConnectionAndOwner) {
    const std::string forbidden = R"(403 Forbidden {"error":"forbidden"})";
    const std::string invalid = R"(400 Bad Request {"error":"invalid request"})";
    // Without a verified account even an empty list is refused, so the answer reveals nothing
    // about the request.
    EXPECT_EQ(post(R"({"businessIds":[]})"), forbidden) << "no verified account";

    testing::sign_in_team_account("acct-1");
    save_connection_of("mine", "acct-1");
    save_connection_of("theirs", "acct-2");
    save_connection_of("gone", "acct-1");
    testing::write_file(pilots() / "gone.disconnected", "");
    testing::write_file(pilots() / "broken.json", "{");
    // "none" is asked for twice and answered twice: duplicates are neither merged nor refused. The
    // disconnected "gone" is refused although acct-1 owns it, and so is the unreadable "broken",
    // while the others still get their answers.
    EXPECT_EQ(post(R"({"businessIds":["none","mine","theirs","gone","broken","none"]})"),
              std::string("200 OK ") +
                  R"({"businesses":[{"allowed":true,"businessId":"none"},)"
                  R"({"allowed":true,"businessId":"mine"},{"allowed":false,"businessId":"theirs"},)"
                  R"({"allowed":false,"businessId":"gone"},{"allowed":false,"businessId":"broken"},)"
                  R"({"allowed":true,"businessId":"none"}]})");
    EXPECT_EQ(post(R"({"businessIds":[]})"), R"(200 OK {"businesses":[]})");

    Json ids = Json::array();
    // Makes b0 to b100, which is 101 ids and one too many. Erasing the first leaves exactly 100,
    // the largest request that is accepted.
    for (int i = 0; i < 101; ++i) ids.push_back("b" + std::to_string(i));
    EXPECT_EQ(post(Json{{"businessIds", ids}}.dump()), invalid);
    ids.erase(ids.begin());
    EXPECT_EQ(post(Json{{"businessIds", ids}}.dump()).substr(0, 6), "200 OK");
    // One bad id spoils the request even when the others are fine.
    EXPECT_EQ(post(R"({"businessIds":["a","b",""]})"), invalid);
    EXPECT_EQ(post(R"({"businessIds":["a.b"]})"), invalid);
    // An unknown member next to businessIds is refused and not ignored.
    EXPECT_EQ(post(R"({"businessIds":["a"],"more":1})"), invalid);

    // The direct call has to agree with the route's answers for the same files.
    EXPECT_TRUE(business_access_allowed("mine"));
    EXPECT_FALSE(business_access_allowed("theirs"));
    // The scope entered for the request is gone afterwards.
    EXPECT_FALSE(accounts::in_account_scope());
}

}  // namespace
}  // namespace qv::workspace_pilot
