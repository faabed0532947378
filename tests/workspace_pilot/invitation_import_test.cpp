// The stand-alone pieces of an invitation import: the names rule, and the
// business for a join against a recording fake backend and the real bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "tools/support/fake_reply.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/invitation_import.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
const std::string kRefused = "Provide a valid invitation, business name and device name";
// Has the form of a generated marker: the nine characters of "TeamJoin-" followed by 43 more, 52
// in total.
const std::string kMarker = "TeamJoin-0123456789012345678901234567890123456789abc";

// A success yields the trimmed business name and a failure yields the sentence, so one column can
// hold either. The device name is checked but not returned.
TEST(ImportNames, TheRuleAndTheTrimmedName) {
    struct Case {
        std::string workspace, local, device, answer;
    };
    const std::string a200(200, 'a');
    std::string e100;
    // Each "é" takes two bytes, so 100 of them reach the limit of 200. Adding one letter gives 101
    // characters but 201 bytes and is refused, which shows that the limit counts bytes.
    for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";  // 200 bytes of "é"
    const std::vector<Case> cases = {
        {"ws_8", "Shop", "Laptop", "Shop"},
        {"ws_8", "  Shop \t", "Laptop", "Shop"},
        {"ws_8", a200, "Laptop", a200},
        {"ws_8", a200 + "b", "Laptop", kRefused},
        {"ws_8", e100, "Laptop", e100},
        {"ws_8", e100 + "a", "Laptop", kRefused},
        // Counted as passed, blanks included.
        {"ws_8", " " + std::string(199, 'a') + " ", "Laptop", kRefused},
        {"ws_8", " " + std::string(198, 'a') + " ", "Laptop", std::string(198, 'a')},
        {"ws_8", "", "Laptop", kRefused},
        {"ws_8", "   ", "Laptop", kRefused},
        {"ws_8", "\xE3\x80\x80\n", "Laptop", kRefused},  // ideographic space
        {"ws_8", "Shop", "", kRefused},
        {"ws_8", "Shop", " \t ", kRefused},
        {"ws_8", "Shop", " Laptop ", "Shop"},
        {"ws.8", "Shop", "Laptop", kRefused},
        {"", "Shop", "Laptop", kRefused},
        {std::string(101, 'w'), "Shop", "Laptop", kRefused},
    };
    for (const auto& c : cases) {
        auto r = check_import_names(c.workspace, c.local, c.device);
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.workspace << "|" << c.local << "|" << c.device;
    }
}

TEST(PlainInvitation, CustomerInvitationsAndTheMembersRead) {
    // The version counts when it is stored as an integer, signed or unsigned, and equals 2; the
    // float 2.0 and the string "2" do not. The kind is compared exactly, including case. Values
    // that are not objects give false instead of throwing.
    const std::vector<std::pair<Json, bool>> customer = {
        {{{"version", 2}}, true},
        {{{"version", 2u}}, true},
        {{{"version", 2.0}, {"kind", "member"}}, false},
        {{{"version", "2"}}, false},
        {{{"version", 3}, {"kind", "server-account"}}, false},
        {{{"kind", "customer-account"}}, true},
        {{{"kind", "Customer-account"}}, false},
        {Json::array({2}), false},
        {Json(nullptr), false},
    };
    for (const auto& [invitation, refused] : customer)
        EXPECT_EQ(is_customer_invitation(invitation), refused) << invitation.dump();

    const std::string https =
        "Use HTTPS for another computer, or a loopback address for this computer";
    // The endpoint is read before the workspace, and a value that is not an object fails at the
    // endpoint. A closing slash is dropped. The workspace "a b" passes here because its characters
    // are judged by check_import_names, not by this reader.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"endpoint", "https://team.example.test/"}, {"workspaceId", "ws_8"}},
         "https://team.example.test|ws_8"},
        {{{"endpoint", "http://127.0.0.1:4100"}, {"workspaceId", "a b"}}, "http://127.0.0.1:4100|a b"},
        {{{"workspaceId", "ws_8"}}, "Invitation host missing"},
        {{{"endpoint", 5}, {"workspaceId", "ws_8"}}, "Invitation host missing"},
        {Json("https://team.example.test"), "Invitation host missing"},
        {{{"endpoint", "http://192.168.1.4"}, {"workspaceId", "ws_8"}}, https},
        {{{"endpoint", "https://team.example.test"}}, "Invitation workspace missing"},
        {{{"endpoint", "https://team.example.test"}, {"workspaceId", nullptr}},
         "Invitation workspace missing"},
    };
    for (const auto& [invitation, answer] : cases) {
        auto r = read_plain_invitation(invitation);
        EXPECT_EQ(r ? r->endpoint + "|" + r->workspace_id : r.error(), answer) << invitation.dump();
    }
}

// The fixture's base needs a function that registers commands, but these tests call the import
// functions directly, without a router.
void no_commands(router::CommandTable&) {}

class InvitedBusiness : public testing::FakeReplyTest {
  protected:
    InvitedBusiness() : FakeReplyTest(no_commands) {}
    void SetUp() override {
        FakeReplyTest::SetUp();
        testing::sign_in_team_account("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    }
    void TearDown() override {
        (void)accounts::reset_verified_account();
        // Replies left in the queue would otherwise be handed to the backend runs of whichever
        // test comes next.
        std::filesystem::remove(queue());
    }
    std::filesystem::path queue() { return testing::fake_reply_dir() / "reply.txt.queue"; }
    // Each backend run takes the next reply.
    void replies(const std::vector<Json>& list) {
        Json texts = Json::array();
        // A string goes in as raw text and anything else as its dump. That is how Json("not json")
        // reaches the reader as broken output instead of as a quoted, valid JSON string.
        for (const auto& r : list) texts.push_back(r.is_string() ? r : Json(r.dump()));
        testing::write_file(queue(), texts.dump());
        // Removing the log along with setting new replies makes sent() count the runs since this
        // call, not since the start of the test.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
    }
    // The "id:" prefix keeps a returned id from being mistaken for an error sentence.
    std::string business(const std::optional<std::string>& replaced = std::nullopt) {
        auto r = invited_business_id(kMarker, "Corner Shop", replaced);
        return r ? "id:" + *r : r.error();
    }
    std::vector<Json> sent() {
        std::vector<Json> out;
        for (const auto& r : requests()) out.push_back(r.args);
        return out;
    }
};

TEST_F(InvitedBusiness, FoundByItsMarkerOrCreatedOnce) {
    // Two decoys come before the match: one entry has no directory at all, and the other has the
    // right marker with the description "Mine". Skipping them shows that directory and description
    // must both agree.
    const Json made_earlier = {{"success", true},
                               {"data",
                                {{{"id", "personal"}, {"isPersonal", true}},
                                 {{"id", "other"}, {"directory", kMarker}, {"description", "Mine"}},
                                 {{"id", "joined-1"},
                                  {"directory", kMarker},
                                  {"description", "Shared Team workspace"}}}}};
    replies({made_earlier});
    EXPECT_EQ(business(), "id:joined-1");
    EXPECT_EQ(sent(), (std::vector<Json>{Json::array({"crm-businesses-list"})}));

    const Json none = {{"success", true}, {"data", Json::array()}};
    replies({none, {{"success", true}, {"data", {{"id", "new-1"}, {"name", "Corner Shop"}}}}});
    EXPECT_EQ(business(), "id:new-1");
    const auto runs = sent();
    ASSERT_EQ(runs.size(), 2u);
    // The text is compared exactly, so the keys must be in sorted order and without blanks:
    // description, directory, name.
    EXPECT_EQ(runs[1],
              Json::array({"crm-business-create",
                           R"({"description":"Shared Team workspace","directory":")" + kMarker +
                               R"(","name":"Corner Shop"})"}));

    // A replaced connection keeps its business: nothing is created.
    replies({none});
    // The list is still read once, but the id is kept even though the list does not contain it.
    EXPECT_EQ(business(std::string("kept-biz")), "id:kept-biz");
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(InvitedBusiness, EachBadAnswerAndItsSentence) {
    const Json none = {{"success", true}, {"data", Json::array()}};
    struct Case {
        std::vector<Json> replies;
        std::string answer;
    };
    // Cases with a single reply fail while reading the list; the others get a good empty list and
    // fail on the answer to the creation. There, success must be the boolean true, so 1 is a
    // failure, and an id has to be a string of the permitted form, which rules out 7 and "a.b".
    const std::vector<Case> cases = {
        {{Json("not json")}, "Cannot read businesses"},
        {{Json{{"success", true}, {"data", Json::object()}}}, "Cannot read businesses"},
        {{Json::array()}, "Cannot read businesses"},
        {{none, Json("oops")}, "Cannot create invited business"},
        {{none, Json{{"success", false}, {"error", "x"}}}, "Could not create invited business; retry joining"},
        {{none, Json{{"success", 1}, {"data", {{"id", "a"}}}}}, "Could not create invited business; retry joining"},
        {{none, Json{{"success", true}, {"data", Json::object()}}}, "Invited business identity missing"},
        {{none, Json{{"success", true}}}, "Invited business identity missing"},
        {{none, Json{{"success", true}, {"data", {{"id", "a.b"}}}}}, "Invited business identity missing"},
        {{none, Json{{"success", true}, {"data", {{"id", 7}}}}}, "Invited business identity missing"},
    };
    for (const auto& c : cases) {
        replies(c.replies);
        EXPECT_EQ(business(), c.answer) << Json(c.replies).dump();
    }
    replies({none});
    // The id of a replaced connection passes the same check as a newly created one, so a slash in
    // it is refused too.
    EXPECT_EQ(business(std::string("bad/id")), "Invited business identity missing");
}

TEST_F(InvitedBusiness, NothingIsCreatedOnceTheAccountChanged) {
    replies({{{"success", true}, {"data", Json::array()}}});
    // Binds this thread of work to the account signed in at this moment. The sign-out that follows
    // then leaves the scope and the current account in disagreement, which must surface as a 403.
    auto scope = accounts::enter_verified_account_scope(std::nullopt);
    ASSERT_TRUE(scope) << scope.error();
    // Signed out while the import runs under the old account's scope.
    (void)accounts::reset_verified_account();
    EXPECT_EQ(business().rfind("403: ", 0), 0u);
    // Reading the list may still have happened; what must not follow is a business created for an
    // account that is no longer signed in.
    for (const auto& args : sent()) EXPECT_NE(args[0], "crm-business-create");
}

class SavedWorkspaceConnections : public InvitedBusiness {
  protected:
    // The same id that the base fixture signs in with, so a connection saved under it belongs to
    // the current account.
    const std::string kOwner = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    std::filesystem::path pilots() { return home_.data_dir() / "workspace-pilots"; }
    Connection make(const std::string& business, const std::string& workspace,
                    const std::string& endpoint, const std::string& owner, bool host = false) {
        Connection c;
        c.business_id = business;
        c.name = "Shared";
        c.workspace_id = workspace;
        c.endpoint = endpoint;
        c.credential_ref = "workspace-pilot-session-" + business;
        c.user_id = "user-1";
        c.device_id = "device-1";
        c.is_host = host;
        c.local_account_id = owner;
        return c;
    }
    void save(const Connection& c) {
        auto saved = save_connection(c.business_id, c);
        ASSERT_TRUE(saved) << saved.error();
    }
    // The list names every business the connections below use.
    void businesses(const std::vector<std::string>& ids) {
        Json data = Json::array();
        for (const auto& id : ids) data.push_back({{"id", id}, {"name", id}});
        // Set as a standing reply and not through the queue, because one call has to serve several
        // find() calls in a row.
        reply_with(Json{{"success", true}, {"data", data}}.dump());
    }
    // Reduces the result to one string: an error sentence, "none", or the business id followed by
    // whether the saved address equals the one asked for.
    std::string find(const std::string& endpoint = "https://team.example.test") {
        auto r = find_workspace_connection("ws_8", kOwner, endpoint);
        if (!r) return r.error();
        if (!*r) return "none";
        return (*r)->connection.business_id + ((*r)->same_address ? " same" : " other");
    }
};

TEST_F(SavedWorkspaceConnections, OnlyThisAccountsConnectionOfTheWorkspaceCounts) {
    // The folder does not exist yet, and that is an error, not an empty result. Once it has been
    // created, the same search answers "none".
    EXPECT_EQ(find(), "Cannot inspect saved connections");
    std::filesystem::create_directories(pilots());
    businesses({"b-other-ws", "b-other-owner", "b-mine"});
    EXPECT_EQ(find(), "none");

    // Each decoy misses in one respect: this one has the right owner and address but another
    // workspace, and the next has the right workspace and address but another owner.
    save(make("b-other-ws", "ws_9", "https://team.example.test", kOwner));
    save(make("b-other-owner", "ws_8", "https://team.example.test",
              "ffffffff-4e5f-6789-abcd-ef0123456789"));
    // Its name also ends in ".json" and its workspace matches, yet a join in progress must not be
    // taken for a saved connection.
    testing::write_file(pilots() / "import-ws_8-x.pending.json", R"({"workspaceId":"ws_8"})");
    testing::write_file(pilots() / "notes.txt", "ws_8");
    EXPECT_EQ(find(), "none");

    // The same record under an upper-case extension is not a connection file.
    const Connection mine = make("b-mine", "ws_8", "https://old.example.test", kOwner);
    save(mine);
    std::filesystem::rename(pilots() / "b-mine.json", pilots() / "b-mine.JSON");
    EXPECT_EQ(find(), "none");
    std::filesystem::rename(pilots() / "b-mine.JSON", pilots() / "b-mine.json");
    // A connection at a different address is still found and marked as such, which lets the import
    // replace it under the same business.
    EXPECT_EQ(find(), "b-mine other");
    EXPECT_EQ(find("https://old.example.test"), "b-mine same");
}

TEST_F(SavedWorkspaceConnections, AHostedWorkspaceOrADeletedBusinessStopsTheImport) {
    std::filesystem::create_directories(pilots());
    save(make("b-host", "ws_8", "http://127.0.0.1:4100", kOwner, true));
    businesses({"b-host"});
    EXPECT_EQ(find(), "This computer already hosts that workspace");
    // The saved connection is still a hosted one, yet the answer changes: a missing business is
    // noticed before the question of hosting is considered.
    businesses({});
    EXPECT_EQ(find(), "Business is unavailable");
}

// Checks against the real operations what the fake replies assume: a created business is listed
// again with the directory and description it was given, so a second call with the same marker
// finds it.
TEST(InvitedBusinessBundle, TheRealBusinessOperationsMakeOneBusinessPerJoin) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    auto first = invited_business_id(kMarker, "Corner Shop", std::nullopt);
    ASSERT_TRUE(first) << first.error();
    auto again = invited_business_id(kMarker, "Corner Shop", std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);

    auto list = backend::run_node_api({"crm-businesses-list"});
    ASSERT_TRUE(list) << list.error();
    const Json parsed = Json::parse(*list);
    int made = 0;
    for (const auto& entry : parsed["data"]) {
        // The real list may hold other businesses, so the marker selects the one made here, and
        // the count proves that the second call added none.
        if (entry.value("directory", "") != kMarker) continue;
        ++made;
        EXPECT_EQ(entry["id"], *first);
        EXPECT_EQ(entry["name"], "Corner Shop");
        EXPECT_EQ(entry["description"], "Shared Team workspace");
    }
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace qv::workspace_pilot
