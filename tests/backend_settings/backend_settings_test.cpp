// The backend-held settings and target commands: what reaches the backend,
// how replies are read, the account check of gamification keys, and the whole
// road through qv-invoke and the real bundle.
#include <gtest/gtest.h>

#include "accounts/sign_in_state.hpp"
#include "accounts/verified_account.hpp"
#include "backend_settings/settings_kv.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::backend_settings {
// Declared here by hand, so the parameter list must stay equal to the definition's or the test no
// longer links.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;
// The full error text of a refused account-bound key; the tests compare it exactly.
const std::string k403 = "403: Sign in with the verified Team account for this saved connection";

// Calls the commands through a router table with a fake backend behind it. reply_with sets the
// next answer, call runs a command, and requests returns what reached the backend.
class BackendSettingsTest : public testing::FakeReplyTest {
  protected:
    BackendSettingsTest() : FakeReplyTest(backend_settings::register_commands) {}
    // The verified account outlives a single test. Without the reset, the sign-in for acc-1 could
    // open keys that another test expects to be refused.
    void TearDown() override { (void)accounts::reset_verified_account(); }

    // Signing in takes two steps: begin gives a pending account, which must then be committed.
    // ASSERT leaves just this helper, so after a failure here the calling test goes on and fails
    // at its own checks.
    void sign_in(const std::string& account) {
        auto now = accounts::account_clock_now();
        ASSERT_TRUE(now);
        // The end time is taken from the accounts' own clock, so the sign-in is still valid when
        // the commands check it.
        auto pending = accounts::begin_team_sign_in(account, *now + 3600, "token");
        ASSERT_TRUE(pending) << pending.error();
        ASSERT_TRUE(accounts::commit_verified_account(*pending));
    }
};

TEST_F(BackendSettingsTest, ArgumentsReachTheBackendInTheirPlaces) {
    struct Case {
        std::string command;
        Json args;
        Json sent;
        std::string mode;
    };
    // A missing and a null businessId both send an empty string, so the argument count stays
    // fixed. data is sent as compact JSON with sorted keys, and a bare text keeps its quotes: s
    // becomes "s" with quotes. Key and value texts go unchanged, spaces included. The last three
    // keys resemble the account-bound prefix but differ in case, have text before it or lack the
    // colon, so they pass without a sign-in.
    const std::vector<Case> cases = {
        {"settings_targets_list", Json::object(), {"settings-targets-list", ""}, "oneshot"},
        {"settings_targets_list",
         {{"businessId", nullptr}},
         {"settings-targets-list", ""},
         "oneshot"},
        {"settings_targets_list",
         {{"businessId", "biz_1"}},
         {"settings-targets-list", "biz_1"},
         "oneshot"},
        {"settings_target_upsert",
         Json::parse(R"({"data":{"b":1,"a":"x"}})"),
         {"settings-target-upsert", R"({"a":"x","b":1})", ""},
         "oneshot"},
        {"settings_target_upsert",
         {{"data", "s"}, {"businessId", "b"}},
         {"settings-target-upsert", "\"s\"", "b"},
         "oneshot"},
        {"settings_migrate_targets",
         {{"data", nullptr}},
         {"settings-migrate-targets", "null"},
         "oneshot"},
        {"settings_target_delete", {{"id", "t1"}}, {"settings-target-delete", "t1"}, "oneshot"},
        {"settings_kv_get", {{"key", "theme"}}, {"settings-kv-get", "theme"}, "lane"},
        {"settings_kv_set",
         {{"key", "theme"}, {"value", " dark "}},
         {"settings-kv-set", "theme", " dark "},
         "lane"},
        {"settings_kv_get",
         {{"key", "QV_GAMIFICATION:acc"}},
         {"settings-kv-get", "QV_GAMIFICATION:acc"},
         "lane"},
        {"settings_kv_get",
         {{"key", "x qv_gamification:acc"}},
         {"settings-kv-get", "x qv_gamification:acc"},
         "lane"},
        {"settings_kv_get",
         {{"key", "qv_gamification"}},
         {"settings-kv-get", "qv_gamification"},
         "lane"},
    };
    for (const auto& c : cases) {
        // The log grows with each request; clearing it makes the count of one below belong to this
        // case alone.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        Answer a = call(c.command, c.args);
        EXPECT_TRUE(a.ok) << c.command << " " << c.args << " -> " << a.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << c.command;
        EXPECT_EQ(got[0].args, c.sent) << c.command << " " << c.args;
        // The two key-value commands share a running worker lane, while the target commands each
        // take a one-shot run.
        EXPECT_EQ(got[0].mode, c.mode) << c.command;
    }
}

// Here the success flag decides, and wrong types are not parse errors: success as the text "true"
// counts as not successful, and a numeric error gives "Unknown error". Only text that is not valid
// JSON gives a parse error.
TEST_F(BackendSettingsTest, RepliesAreReadLoosely) {
    struct Case {
        std::string command;
        std::string reply;
        bool ok;
        Json value;
    };
    const Json list = {{"businessId", "b"}};
    const Json get = {{"key", "k"}};
    const Json set = {{"key", "k"}, {"value", "v"}};
    // A stored value is passed on only when it is text; 5, an object and null all read as an empty
    // string. A target list without data gives null. Delete and set ignore the data they get back
    // and answer null.
    const std::vector<Case> cases = {
        {"settings_targets_list", R"({"success":true,"data":[{"id":"a"}]})", true,
         Json::parse(R"([{"id":"a"}])")},
        {"settings_targets_list", R"({"success":true})", true, nullptr},
        {"settings_targets_list", R"({"success":false,"data":[1]})", false, "Unknown error"},
        {"settings_targets_list", R"({"success":false,"error":5})", false, "Unknown error"},
        {"settings_targets_list", R"({"success":"true","data":[]})", false, "Unknown error"},
        {"settings_targets_list", R"({"success":false,"error":"Store is busy"})", false,
         "Store is busy"},
        {"settings_targets_list", "{\"success\":true}\nsecond line", false,
         "Parse error: trailing characters at line 2 column 1"},
        {"settings_target_delete", R"({"success":true,"data":{"deleted":1}})", true, nullptr},
        {"settings_kv_get", R"({"success":true,"data":"dark"})", true, "dark"},
        {"settings_kv_get", R"({"success":true,"data":5})", true, ""},
        {"settings_kv_get", R"({"success":true,"data":{"a":1}})", true, ""},
        {"settings_kv_get", R"({"success":true,"data":null})", true, ""},
        {"settings_kv_get", R"({"success":false})", false, "Unknown error"},
        {"settings_targets_list", "not json", false,
         "Parse error: expected ident at line 1 column 2"},
        {"settings_kv_set", R"({"success":true,"data":"ignored"})", true, nullptr},
        {"settings_kv_set", R"({"success":false,"error":"Disk full"})", false, "Disk full"},
    };
    for (const auto& c : cases) {
        reply_with(c.reply);
        // Each command gets arguments it accepts, because a refused call would end before the
        // reply is read.
        Json args = c.command == "settings_kv_get"          ? get
                    : c.command == "settings_kv_set"        ? set
                    : c.command == "settings_target_delete" ? Json{{"id", "a"}}
                                                            : list;
        Answer a = call(c.command, args);
        EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.reply << " -> " << a.value;
        // For a failed call value holds the error text, so one column serves both outcomes.
        EXPECT_EQ(a.value, c.value) << c.command << " " << c.reply;
    }
}

TEST_F(BackendSettingsTest, GamificationKeysNeedTheirOwnVerifiedAccount) {
    // The second key names an empty account. It must not match the state in which nobody is signed
    // in.
    const std::vector<std::string> refused = {"qv_gamification:acc-1", "qv_gamification:"};
    for (const auto& key : refused) {
        EXPECT_EQ(call("settings_kv_get", {{"key", key}}).value, k403) << key;
        EXPECT_EQ(call("settings_kv_set", {{"key", key}, {"value", "1"}}).value, k403) << key;
    }
    // Both get and set have to check the account before sending, otherwise a refused write could
    // already have been stored.
    EXPECT_TRUE(requests().empty()) << "a refused key never reaches the backend";

    sign_in("acc-1");
    // The stored value is itself JSON inside a JSON string. One level of escaping is removed and
    // the result stays text, not an object.
    reply_with(R"({"success":true,"data":"{\"xp\":3}"})");
    EXPECT_EQ(call("settings_kv_get", {{"key", "qv_gamification:acc-1"}}).value, "{\"xp\":3}");
    // After the sign-in the account part must equal acc-1 exactly: another account, an empty one
    // and one in capitals are still refused.
    EXPECT_EQ(call("settings_kv_get", {{"key", "qv_gamification:acc-2"}}).value, k403);
    EXPECT_EQ(call("settings_kv_get", {{"key", "qv_gamification:"}}).value, k403);
    EXPECT_EQ(call("settings_kv_get", {{"key", "qv_gamification:ACC-1"}}).value, k403);
    // One request for four calls shows that the three refusals sent nothing.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].args, Json({"settings-kv-get", "qv_gamification:acc-1"}));

    // An empty account and no account are different answers. The bare prefix is bound, to an empty
    // name, and so needs the check; nullopt marks an ordinary key that anyone may use. Treating
    // both alike would let the bare prefix through.
    EXPECT_EQ(backend_settings::bound_account_of("qv_gamification:"), std::string_view(""));
    EXPECT_EQ(backend_settings::bound_account_of("qv_gamificatio"), std::nullopt);
}

TEST_F(BackendSettingsTest, MissingOrWrongArgumentsAreRefusedBeforeTheBackend) {
    // Absent and null are kept apart. settings_migrate_targets without data is refused, although
    // an explicit null is sent on as the text null. A null id is refused, and an optional
    // businessId may be null but not a number.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"settings_kv_get", Json::object()},
        {"settings_kv_get", {{"key", 5}}},
        {"settings_kv_set", {{"key", "k"}}},
        {"settings_target_upsert", Json::object()},
        {"settings_target_upsert", {{"data", 1}, {"businessId", 2}}},
        {"settings_target_delete", {{"id", nullptr}}},
        {"settings_migrate_targets", Json::object()},
    };
    for (const auto& [command, args] : cases) {
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(BackendSettingsTest, LongAndReferenceLikeTextsTravelInStagingFiles) {
    // 200 * 1024 is 204800 characters, more than the 131072 bytes Linux accepts for a single
    // program argument.
    const std::string long_value(200 * 1024, 'v');
    // Text in the form of a staging reference is ordinary user data here. It must arrive as these
    // characters and not as the content of the file it mentions.
    const std::string reference = "@qvmsg:/etc/passwd";
    call("settings_kv_set", {{"key", reference}, {"value", long_value}});
    call("settings_target_upsert", {{"data", {{"blob", long_value}}}});
    auto got = requests();
    // Stops here if a call did not arrive, since the indexes below need both requests.
    ASSERT_EQ(got.size(), 2u);
    // resolved shows the arguments after the fake backend has followed the references. Index 0 is
    // the command name, so the key is 1 and the value 2.
    EXPECT_EQ(got[0].resolved[1]["text"], reference);
    EXPECT_EQ(got[0].resolved[2]["text"], long_value);
    EXPECT_EQ(got[1].resolved[1]["text"], Json({{"blob", long_value}}).dump());
    for (const auto& r : got) {
        for (const auto& a : r.args) {
            const std::string sent = a.get<std::string>();
            // Arguments with this prefix name a staging file. substr(7) cuts off the seven
            // characters of "@qvmsg:" and leaves the path, which must be gone once the call has
            // returned.
            if (sent.rfind("@qvmsg:", 0) == 0) {
                EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << "staging file left behind";
            }
        }
    }
}

// Two batches run one after the other over the same home and the real bundle. What the second
// batch reads must therefore come from storage and not from a process's memory.
TEST(BackendSettingsEndToEnd, ValuesAndTargetsLiveInTheBundleAcrossRestarts) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    auto first = testing::invoke_all({
        {"settings_kv_set", {{"key", "theme"}, {"value", "dark"}}},
        {"settings_kv_get", {{"key", "theme"}}},
        {"settings_kv_get", {{"key", "never-set"}}},
        {"settings_target_upsert",
         {{"data", {{"id", "site"}, {"name", "Shop"}}}, {"businessId", "biz_1"}}},
        {"settings_kv_get", {{"key", "qv_gamification:acc-1"}}},
    });
    // Results stand in the order of the calls, each an object with either ok or err. A write
    // answers null.
    EXPECT_EQ(first[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(first[1], Json({{"ok", "dark"}}));
    // A key that was never set reads as an empty text and not as an error, so a caller cannot tell
    // it from a stored empty value.
    EXPECT_EQ(first[2], Json({{"ok", ""}}));
    EXPECT_EQ(first[3], Json({{"ok", {{"id", "site"}, {"name", "Shop"}}}}));
    // The account check also holds on the full road: nobody has signed in within this new home.
    EXPECT_EQ(first[4], Json({{"err", k403}}));

    auto second = testing::invoke_all({
        {"settings_kv_get", {{"key", "theme"}}},
        {"settings_targets_list", {{"businessId", "biz_1"}}},
        {"settings_target_delete", {{"id", "site"}}},
        {"settings_targets_list", {{"businessId", "biz_1"}}},
        {"settings_target_delete", {{"id", "site"}}},
    });
    EXPECT_EQ(second[0], Json({{"ok", "dark"}}));
    // The target stored under biz_1 is found again under the same business, with the members it
    // was given.
    EXPECT_EQ(second[1], Json({{"ok", Json::parse(R"([{"id":"site","name":"Shop"}])")}}));
    // Deleting goes by id alone and answers null; the empty list that follows proves the removal.
    EXPECT_EQ(second[2], Json({{"ok", nullptr}}));
    EXPECT_EQ(second[3], Json({{"ok", Json::array()}}));
    // A second delete of the same id is an error that names the id, so delete cannot be repeated
    // blindly.
    EXPECT_EQ(second[4], Json({{"err", "Unknown website target: site"}}));
}

}  // namespace
}  // namespace qv
