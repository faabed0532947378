// The Team store commands: the data decides, whatever `success` says; a
// connection of any length reaches the backend whole; and the real bundle
// keeps the store across restarts.
#include <gtest/gtest.h>

#include "tools/support/fake_reply.hpp"

namespace qv::team_store {
// Drives the Team store commands in two ways. The fixture tests run them against a scripted
// backend, where a test sets one reply, makes a call and then inspects both the answer and the
// recorded request. The end-to-end test runs them against the real bundle, and its second batch
// starts from the store that the first one left under the same temporary home.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

class TeamStoreTest : public testing::FakeReplyTest {
  protected:
    TeamStoreTest() : FakeReplyTest(team_store::register_commands) {}
};

TEST_F(TeamStoreTest, EachCommandSendsItsOperation) {
    const std::vector<SendCase> cases = {
        {"team_store_get", Json::object(), {"team-store-get"}, "lane"},
        {"team_store_add",
         {{"connectionJson", "{not json"}},
         {"team-store-add", "{not json"},
         "oneshot"},
        {"team_store_switch", {{"teamId", "t1"}}, {"team-store-switch", "t1"}, "oneshot"},
        {"team_store_remove", {{"teamId", ""}}, {"team-store-remove", ""}, "oneshot"},
    };
    reply_with(R"({"success":true,"data":{"teams":[]}})");
    EXPECT_EQ(expect_each_sends(cases, Json({{"teams", Json::array()}})).size(), cases.size());
    // Arguments that are missing or not strings must fail in the command itself. An empty teamId
    // is a string, so it passes above.
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"team_store_add", Json::object()},
             {"team_store_add", {{"connectionJson", Json::object()}}},
             {"team_store_switch", {{"teamId", 3}}},
             {"team_store_remove", Json::object()}}) {
        // The accepted calls above left their requests in the log; without this the emptiness
        // check would see those.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        EXPECT_FALSE(call(command, args).ok) << command << " " << args;
        EXPECT_TRUE(requests().empty());
    }
}

TEST_F(TeamStoreTest, TheDataDecides) {
    const std::string p = "Failed to parse response: ";
    // Each row is reply, expected ok, expected value or error text. Null data counts as absent, so
    // "No store" is an error even under success true. Columns count from 1: in the fourth reply
    // the 5 is character 26, and a missing field is noticed only at the closing brace, character
    // 11 of the fifth.
    const std::vector<std::tuple<std::string, bool, Json>> cases = {
        {R"({"success":false,"data":{"teams":[]},"error":"stale"})", true,
         Json({{"teams", Json::array()}})},
        {R"({"success":true})", false, "Unknown error"},
        {R"({"success":true,"data":null,"error":"No store"})", false, "No store"},
        {R"({"success":false,"error":5})", false,
         p + "invalid type: integer `5`, expected a string at line 1 column 26"},
        {R"({"data":{}})", false, p + "missing field `success` at line 1 column 11"},
        {R"({"success":true,"data":1,"count":2})", true, 1},
    };
    for (const auto& [reply, ok, value] : cases) {
        reply_with(reply);
        Answer a = call("team_store_switch", {{"teamId", "t"}});
        EXPECT_EQ(a.ok, ok) << reply << " -> " << a.value;
        EXPECT_EQ(a.value, value) << reply;
    }
    // The read goes through the lane, whose reply is the same envelope.
    reply_with(R"({"success":false,"data":[],"error":"stale"})");
    EXPECT_EQ(call("team_store_get").value, Json::array());
    reply_with(R"({"success":true})");
    EXPECT_EQ(call("team_store_get").value, "Unknown error");
}

TEST_F(TeamStoreTest, ALongConnectionTravelsWholeInAStagingFile) {
    // The blob alone is 204800 bytes, more than the 131072 Linux allows for a single program
    // argument.
    const std::string connection =
        Json({{"teamId", "t"}, {"blob", std::string(200 * 1024, 'c')}}).dump();
    reply_with(R"({"success":true,"data":{}})");
    ASSERT_TRUE(call("team_store_add", {{"connectionJson", connection}}).ok);
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    const std::string sent = got[0].args[1];
    // The prefix is 7 characters long, so substr(7) below is the file's path. That file must be
    // gone once the call has returned.
    ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u);
    EXPECT_EQ(got[0].resolved[1]["text"], connection);
    EXPECT_FALSE(std::filesystem::exists(sent.substr(7)));
}

TEST(TeamStoreEndToEnd, ConnectionsAreAddedSwitchedAndRemoved) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    const std::string big =
        Json({{"teamId", "big"}, {"blob", std::string(200 * 1024, 'b')}}).dump();
    auto first = testing::invoke_all({
        {"team_store_add", {{"connectionJson", R"({"teamId":"t1","name":"One"})"}}},
        {"team_store_add", {{"connectionJson", big}}},
        {"team_store_switch", {{"teamId", "big"}}},
        {"team_store_add", {{"connectionJson", "{not json"}}},
    });
    // The message is cut to 300 characters because a reply can carry the whole 200 KiB blob.
    ASSERT_TRUE(first[1].contains("ok")) << first[1].dump().substr(0, 300);
    EXPECT_EQ(first[1]["ok"]["teams"][1]["blob"].get<std::string>().size(), 200u * 1024);
    EXPECT_EQ(first[2]["ok"]["activeTeamId"], "big");
    // Only the start of the message is fixed; what follows the colon is left open.
    ASSERT_TRUE(first[3].contains("err"));
    EXPECT_EQ(
        first[3]["err"].get<std::string>().rfind("The Team connection is not valid JSON: ", 0), 0u);

    auto second = testing::invoke_all({
        {"team_store_remove", {{"teamId", "big"}}},
        {"team_store_get", Json::object()},
        {"team_store_switch", {{"teamId", "big"}}},
    });
    // Removing the active "big" makes the remaining t1 active, and the refused add left no entry
    // behind.
    const Json one = Json::parse(R"({"teams":[{"teamId":"t1","name":"One"}],"activeTeamId":"t1"})");
    EXPECT_EQ(second[0], Json({{"ok", one}}));
    EXPECT_EQ(second[1], Json({{"ok", one}}));
    EXPECT_EQ(second[2], Json({{"err", "Unknown Team connection: big"}}));
}

}  // namespace
}  // namespace qv
