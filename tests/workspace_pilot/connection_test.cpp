// Saved Team connections: the reader's two forms, the three writers, the
// files with their identity checks, and the binding's owner rules.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "tools/support/test_env.hpp"
#include "util/json_encode.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The required fields without their braces, so a test can put members before or after them.
// Several cases cut this text at a key name, so the key order must stay as it is and isHost must
// stay last.
const std::string kRequired =
    R"("businessId":"biz_1","name":"Café","workspaceId":"ws_1","endpoint":"https://h.test",)"
    R"("credentialRef":"workspace-pilot-session-biz_1","userId":"u","deviceId":"d","isHost":false)";
// Eight values in the order of the fields, with the bracket left open so that a case can close it
// or add the optional ones.
const std::string kArray8 =
    R"(["biz_1","Café","ws_1","https://h.test","workspace-pilot-session-biz_1","u","d",true)";

TEST(SavedConnection, ReaderFormsAndRefusals) {
    struct Case {
        std::string text;
        bool readable;
    };
    // The array form takes 8 to 11 values: 7 is too short, and a twelfth is refused. The object
    // form ignores an unknown key but not a repeated one, whichever copy comes first. Types and
    // key case are strict, so isHost as text and "BusinessId" both fail. Spaces around the value
    // are allowed, other text after it is not.
    const std::vector<Case> cases = {
        {"{" + kRequired + "}", true},
        {" {" + kRequired + R"(,"invitationEndpoint":null,"unknown":1} )", true},
        {kArray8 + "]", true},
        {kArray8 + R"(,"https://inv.test",{"accountId":"a"},"acct"])", true},
        {kArray8 + R"(,null,null,null,"surplus"])", false},
        {R"(["biz_1","Café","ws_1","https://h.test","workspace-pilot-session-biz_1","u","d"])",
         false},
        {"{" + kRequired + R"(,"name":"again"})", false},  // a key given twice
        {R"({"businessId":"x",)" + kRequired + "}", false},
        {"\xEF\xBB\xBF{" + kRequired + "}", false},  // byte-order mark
        {"{" + kRequired + R"(,"localAccountId":5})", false},
        {"{" + kRequired + R"(,"invitationEndpoint":true})", false},
        {R"({"businessId":"biz_1"})", false},
        {"{" + kRequired + "} x", false},
        {R"({"isHost":"true",)" + kRequired.substr(0, kRequired.find(",\"isHost\"")) + "}", false},
        {R"({"BusinessId":"biz_1",)" + kRequired.substr(kRequired.find("\"name\"")) + "}", false},
        {"5", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_connection(c.text).ok(), c.readable) << c.text;
    // The error has to name the repeated key, which tells this refusal from a plain syntax error.
    auto dup = read_connection("{" + kRequired + R"(,"businessId":"again"})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate field `businessId`"), std::string::npos) << dup.error();
}

TEST(SavedConnection, BindingTextKeepsDeclarationOrderAndSortsTheCustomerBinding) {
    // localAccountId comes first here and the binding's members are out of order, so the expected
    // text below shows that the input's order is not kept.
    auto c = read_connection(
        "{" + kRequired +
        R"(,"localAccountId":"acct","customerBinding":{"testMode":false,"accountId":"owner"}})");
    ASSERT_TRUE(c) << c.error();
    // The customer binding's accountId goes before localAccountId, so the owner is "owner" and not
    // "acct".
    EXPECT_EQ(connection_owner(*c), "owner");
    EXPECT_EQ(
        compact_connection_text(*c),
        "{" + kRequired +
            R"(,"invitationEndpoint":null,"customerBinding":{"accountId":"owner","testMode":false},)"
            R"("localAccountId":"acct"})");
}

// The file form is indented and in declaration order, while the value form is sorted by key; code
// that compares texts must not mix the two.
TEST(SavedConnection, FileFormByteForByteAndTheValueForm) {
    auto c = read_connection("{" + kRequired + R"(,"customerBinding":null,"extra":[1]})");
    ASSERT_TRUE(c) << c.error();
    // A null customerBinding reads as unset and is therefore missing from the file text, unlike
    // invitationEndpoint, which is written as null. The unknown "extra" is dropped, so loading and
    // saving does not preserve it.
    EXPECT_FALSE(c->customer_binding.has_value());
    EXPECT_EQ(connection_file_text(*c),
              "{\n"
              "  \"businessId\": \"biz_1\",\n"
              "  \"name\": \"Café\",\n"
              "  \"workspaceId\": \"ws_1\",\n"
              "  \"endpoint\": \"https://h.test\",\n"
              "  \"credentialRef\": \"workspace-pilot-session-biz_1\",\n"
              "  \"userId\": \"u\",\n"
              "  \"deviceId\": \"d\",\n"
              "  \"isHost\": false,\n"
              "  \"invitationEndpoint\": null\n"
              "}");
    c->customer_binding.assign(Json{{"z", 1}, {"accountId", "o"}});
    c->local_account_id = "acct";
    // nlohmann's objects sort their keys, so here the binding sits between credentialRef and
    // deviceId, and its own "z" moves behind accountId.
    const Json v = json::to_json_value(*c);
    EXPECT_EQ(
        v.dump(),
        R"({"businessId":"biz_1","credentialRef":"workspace-pilot-session-biz_1",)"
        R"("customerBinding":{"accountId":"o","z":1},"deviceId":"d","endpoint":"https://h.test",)"
        R"("invitationEndpoint":null,"isHost":false,"localAccountId":"acct","name":"Café",)"
        R"("userId":"u","workspaceId":"ws_1"})");
}

TEST(JsonEquality, KindsValuesAndMissingMembers) {
    struct Case {
        Json a, b;
        bool equal;
    };
    // Whole numbers compare by value whether signed or unsigned, but 1 and 1.0 are different
    // kinds. The -1 row guards against comparing raw bits, since the cast gives
    // 18446744073709551615 with the same bit pattern. A null member equals a missing one, yet a
    // bare null is not an empty object, and NaN is unequal to itself.
    const std::vector<Case> cases = {
        {Json(1), Json(1.0), false},
        {Json(1), Json(1u), true},
        {Json(-1), Json(static_cast<std::uint64_t>(-1)), false},
        {Json(std::nan("")), Json(std::nan("")), false},
        {Json("a"), Json("a"), true},
        {Json("a"), Json("A"), false},
        {Json{{"a", nullptr}}, Json::object(), true},
        {Json{{"a", 1}}, Json::object(), false},
        {Json::array({1, 2}), Json::array({1, 2}), true},
        {Json::array({1, 2}), Json::array({2, 1}), false},
        {Json(nullptr), Json::object(), false},
        {Json(true), Json(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(json::json_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    // A named null value is needed because this form of the comparison takes a pointer.
    const Json null;
    EXPECT_TRUE(json::json_equal(nullptr, &null));
}

TEST(SavedConnection, CustomerBindingsCompareOnTheirFiveKeys) {
    const Json a = {{"workspaceId", "w"}, {"activationId", "x"}, {"serverFingerprint", "f"},
                    {"serverEpoch", 1},   {"testMode", false},   {"accountId", "one"}};
    // accountId is not among the compared keys, so changing it leaves the bindings equal.
    Json b = a;
    b["accountId"] = "two";
    EXPECT_TRUE(same_customer_binding(a, b));
    // 1.0 is not equal to 1 under the strict comparison, so a changed number kind counts as
    // another binding.
    b["serverEpoch"] = 1.0;
    EXPECT_FALSE(same_customer_binding(a, b));
    // A value that is not an object behaves as if all five keys were missing, and a null testMode
    // equals a missing one. Against a binding with real values, the same 5 is unequal.
    EXPECT_TRUE(same_customer_binding(Json(5), Json{{"testMode", nullptr}}));
    EXPECT_FALSE(same_customer_binding(a, Json(5)));
}

TEST(SavedConnection, CustomerOriginAndIdentityText) {
    // Two spellings of one server must give the same origin: the host is lowercased, and the
    // default port 443 and the final slash are dropped. Port 8443 is not the default and stays.
    EXPECT_EQ(*customer_origin_of("https://Host.Test:443/"), "https://host.test");
    EXPECT_EQ(*customer_origin_of("https://host.test:8443"), "https://host.test:8443");
    EXPECT_EQ(customer_origin_of("http://host.test").error(), std::string(kUseHttps));
    auto c = read_connection("{" + kRequired + "}");
    ASSERT_TRUE(c);
    // The name, business id and credentialRef are not part of this text, so renaming a connection
    // does not change its identity.
    EXPECT_EQ(connection_identity_text(*c), "https://h.test|ws_1|u|d");
}

// ---- the files --------------------------------------------------------------

class ConnectionFiles : public ::testing::Test {
  protected:
    void TearDown() override { (void)accounts::reset_verified_account(); }
    void sign_in(const std::string& account) { testing::sign_in_team_account(account); }
    fs::path pilots() const { return home_.data_dir() / "workspace-pilots"; }
    // Takes raw text and not JSON, so that broken and badly encoded files can be written too.
    void put(const std::string& id, const std::string& text) {
        fs::create_directories(pilots());
        testing::write_file(pilots() / (id + ".json"), text);
    }
    // The owner is pasted into the JSON text without escaping, so it has to be a plain id. The
    // result is not checked here, so kRequired must remain readable.
    Connection connection(const std::string& owner = "acct-1") const {
        auto c = read_connection("{" + kRequired + R"(,"localAccountId":")" + owner + "\"}");
        return std::move(c).value();
    }
    testing::TempHome home_;
};

TEST_F(ConnectionFiles, LoadingAnswersNoneTheConnectionOrItsSentence) {
    // There are two layers to the result: a missing file is a success holding no connection, while
    // a bad id is an error.
    EXPECT_FALSE(load_saved_connection("biz_1")->has_value());
    EXPECT_EQ(load_saved_connection("bad id").error(), "Invalid business");

    const auto other = std::string(R"("businessId":"biz_2")");
    struct Case {
        std::string file;
        std::string sentence;  // empty: loads
    };
    // The second case repeats isHost, which kRequired already ends with. In the fourth, the lone
    // byte C3 begins a two-byte UTF-8 character that does not follow, so the file counts as
    // unreadable before it is parsed. The two mismatch cases change businessId and credentialRef
    // separately, since both have to agree with the file name.
    const std::vector<Case> cases = {
        {"{" + kRequired + "}", ""},
        {"{" + kRequired + R"(,"isHost":true})", "Saved connection is invalid"},
        {"hello", "Saved connection is invalid"},
        {"{\"name\":\"\xC3\"}", "Cannot read saved connection"},
        {"{" + other + kRequired.substr(kRequired.find(",\"name\"")) + "}",
         "Saved connection identity mismatch"},
        {"{" + kRequired.substr(0, kRequired.find("\"credentialRef\"")) +
             R"("credentialRef":"workspace-pilot-session-biz_2","userId":"u","deviceId":"d","isHost":false})",
         "Saved connection identity mismatch"},
        {"{" + kRequired.substr(0, kRequired.find("\"endpoint\"")) +
             R"("endpoint":"http://h.test",)" +
             kRequired.substr(kRequired.find("\"credentialRef\"")) + "}",
         std::string(kUseHttps)},
        // The workspace id goes into request paths.
        {"{" + kRequired.substr(0, kRequired.find("\"workspaceId\"")) +
             R"("workspaceId":"../admin",)" + kRequired.substr(kRequired.find("\"endpoint\"")) +
             "}",
         "Saved connection is invalid"},
    };
    // Each case overwrites the same file, so nothing carries over from the one before.
    for (const auto& c : cases) {
        put("biz_1", c.file);
        auto r = load_saved_connection("biz_1");
        if (c.sentence.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error(), c.sentence) << c.file;
        }
    }
}

TEST_F(ConnectionFiles, TheMarkerDisconnectsAndASaveReconnects) {
    put("biz_1", "{" + kRequired + "}");
    testing::write_file(pilots() / "biz_1.disconnected", "");
    EXPECT_EQ(load_saved_connection("biz_1").error(),
              "This computer is disconnected from the shared business. Reconnect from Team "
              "Administration.");
    // The two loaders treat the marker differently: the plain one reports it as an error, this one
    // as having no connection. A caller picks by whether the user should be told.
    auto unless = load_connection_unless_disconnected("biz_1");
    ASSERT_TRUE(unless);
    EXPECT_FALSE(unless->has_value());

    // A save also removes the marker; if it stayed, the new connection would still load as
    // disconnected.
    ASSERT_TRUE(save_connection("biz_1", connection()));
    EXPECT_FALSE(fs::exists(pilots() / "biz_1.disconnected"));
    auto back = load_saved_connection("biz_1");
    ASSERT_TRUE(back && back->has_value()) << (back ? "" : back.error());
    EXPECT_TRUE(same_connection(**back, connection()));
    // The bytes on disk must be exactly the file form, not just an equivalent JSON value.
    EXPECT_EQ(testing::read_file(pilots() / "biz_1.json"), connection_file_text(connection()));
    // The mask leaves out the file type; reading and writing for the owner alone is what must
    // remain, whatever the umask of the process.
    EXPECT_EQ(fs::status(pilots() / "biz_1.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the connection is left in the folder.
    std::vector<std::string> names;
    // A temporary file or marker left behind would show up as a second name.
    for (const auto& e : fs::directory_iterator(pilots()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"biz_1.json"});
}

TEST_F(ConnectionFiles, AWriteCutBeforeItsRenameLeavesTheOldFile) {
    ASSERT_TRUE(save_connection("biz_1", connection()));
    const std::string before = testing::read_file(pilots() / "biz_1.json");
    // A file-size limit cuts the next write short, as a crash or a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit normally kills the process with SIGXFSZ. With that signal ignored, the
    // write fails with an error that the save can report.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Lowers the soft limit alone; the hard one stays, because an ordinary process could not raise
    // it again afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Connection longer = connection();
    // A 400-character name takes the file well past 64 bytes, so the write is certain to be cut.
    longer.name = std::string(400, 'n');
    auto r = save_connection("biz_1", longer);
    // The limit and the handler are restored before the first check. A failing ASSERT returns at
    // once and would leave the rest of the test program unable to write more than 64 bytes to a
    // file.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot save connection");
    // The old content must be intact to the byte, which holds because the new text goes to another
    // file and replaces this one only when complete.
    EXPECT_EQ(testing::read_file(pilots() / "biz_1.json"), before);
    EXPECT_TRUE(load_saved_connection("biz_1")->has_value());
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(pilots())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);  // the cut temporary file is gone
}

TEST_F(ConnectionFiles, WritingStateFilesRefusesBadTargets) {
    // The name has no folder part, so there is no directory to create or to put the temporary file
    // in.
    EXPECT_EQ(write_pilot_json_file("relative-without-folder", Json::object()).error(),
              "Invalid settings path");
    testing::write_file(home_.path() / "plain-file", "x");
    // plain-file is an ordinary file, so a directory cannot be made beneath it and the error comes
    // before any writing.
    EXPECT_EQ(write_pilot_json_file(home_.path() / "plain-file" / "sub" / "a.json", Json::object())
                  .error(),
              "Cannot create connection directory");
    // The folder does not exist yet and is created by the write. The expected text shows sorted
    // keys, two-space indentation, "[]" for an empty array and no line break at the end.
    ASSERT_TRUE(write_pilot_json_file(pilots() / "a.json", Json{{"b", 1}, {"a", Json::array()}}));
    EXPECT_EQ(testing::read_file(pilots() / "a.json"), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST_F(ConnectionFiles, OwnersScopesAndTheRecheck) {
    // Having no connection is not an error here; it is captured as JSON null.
    EXPECT_EQ(capture_connection(std::nullopt)->dump(), "null");

    Connection ownerless = connection();
    ownerless.local_account_id.reset();
    EXPECT_EQ(capture_connection(ownerless).error(),
              "403: This older Team connection has no verified account owner. Join with a fresh "
              "invitation; the saved connection has been preserved.");
    // A non-text accountId falls back to localAccountId; an empty one does not.
    Connection fallback = connection();
    fallback.customer_binding.assign(Json{{"accountId", 5}});
    EXPECT_EQ(connection_owner(fallback), "acct-1");
    // An empty accountId is still text, so it is taken as the owner and blocks the fallback to
    // acct-1. An empty owner then counts as none, which gives the 403 refusal.
    Connection empty = connection();
    empty.customer_binding.assign(Json{{"accountId", ""}});
    EXPECT_EQ(capture_connection(empty).error().substr(0, 4), "403:");

    // Being signed out and being signed in as acct-2 give the same sentence, so a caller cannot
    // tell from it which of the two happened.
    EXPECT_EQ(capture_connection(connection()).error(), std::string(accounts::kSignInRequired));
    sign_in("acct-2");
    EXPECT_EQ(capture_connection(connection()).error(), std::string(accounts::kSignInRequired));
    sign_in("acct-1");
    auto binding = capture_connection(connection());
    ASSERT_TRUE(binding) << binding.error();
    // The binding's id is the connection's whole compact text, so a change to any written field
    // gives a different id.
    EXPECT_EQ((*binding)["bindingId"], compact_connection_text(connection()));
    EXPECT_FALSE(accounts::in_account_scope());  // both scopes were left

    ASSERT_TRUE(save_connection("biz_1", connection()));
    // The recheck loads the saved file again and compares it with the connection the operation
    // began with.
    EXPECT_TRUE(recheck_connection_unchanged(connection()));
    Connection renamed = connection();
    // A new name is enough to fail the recheck, although the owner and the server are the same; an
    // operation begun on the old connection must be reopened.
    renamed.name = "Other";
    ASSERT_TRUE(save_connection("biz_1", renamed));
    EXPECT_EQ(recheck_connection_unchanged(connection()).error(),
              "Business connection changed; reopen this operation");
    // The account scope has to be left on the failing path as well, or later calls on this thread
    // would run inside it.
    EXPECT_FALSE(accounts::in_account_scope());
}

}  // namespace
}  // namespace qv::workspace_pilot
