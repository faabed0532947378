// The stand-alone pieces of an invitation import: the names rule, and the
// business for a join against a recording fake backend and the real bundle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "tools/support/fake_reply.hpp"
#include "workspace_pilot/invitation_import.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
const std::string kRefused = "Provide a valid invitation, business name and device name";
const std::string kMarker = "TeamJoin-0123456789012345678901234567890123456789abc";

TEST(ImportNames, TheRuleAndTheTrimmedName) {
    struct Case {
        std::string workspace, local, device, answer;
    };
    const std::string a200(200, 'a');
    std::string e100;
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
        std::filesystem::remove(queue());
    }
    std::filesystem::path queue() { return testing::fake_reply_dir() / "reply.txt.queue"; }
    // Each backend run takes the next reply.
    void replies(const std::vector<Json>& list) {
        Json texts = Json::array();
        for (const auto& r : list) texts.push_back(r.is_string() ? r : Json(r.dump()));
        testing::write_file(queue(), texts.dump());
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
    }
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
    EXPECT_EQ(runs[1],
              Json::array({"crm-business-create",
                           R"({"description":"Shared Team workspace","directory":")" + kMarker +
                               R"(","name":"Corner Shop"})"}));

    // A replaced connection keeps its business: nothing is created.
    replies({none});
    EXPECT_EQ(business(std::string("kept-biz")), "id:kept-biz");
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(InvitedBusiness, EachBadAnswerAndItsSentence) {
    const Json none = {{"success", true}, {"data", Json::array()}};
    struct Case {
        std::vector<Json> replies;
        std::string answer;
    };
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
    EXPECT_EQ(business(std::string("bad/id")), "Invited business identity missing");
}

TEST_F(InvitedBusiness, NothingIsCreatedOnceTheAccountChanged) {
    replies({{{"success", true}, {"data", Json::array()}}});
    auto scope = accounts::enter_verified_account_scope(std::nullopt);
    ASSERT_TRUE(scope) << scope.error();
    // Signed out while the import runs under the old account's scope.
    (void)accounts::reset_verified_account();
    EXPECT_EQ(business().rfind("403: ", 0), 0u);
    for (const auto& args : sent()) EXPECT_NE(args[0], "crm-business-create");
}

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
