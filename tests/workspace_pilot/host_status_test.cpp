// workspace_pilot_status and workspace_pilot_log through the router, with the
// business list from a recording fake backend and a scripted Team host.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/fake_team_host.hpp"
#include "util/json_encode.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
// Declared outside the unnamed namespace on purpose: inside it, this would name a separate
// function local to this file, and the link to the real definition would fail.
void register_commands(router::CommandTable& t);
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* kDisconnected =
    "This computer is disconnected from the shared business. Reconnect from Team Administration.";
const Json kDocument = {{"version", 1},       {"workspaceId", "ws_1"}, {"userId", "user-1"},
                        {"enrollment", true}, {"areas", {"tasks"}},    {"deviceRenewal", false}};

// Calls the commands through the router with acct-1 signed in and a business list of one ordinary
// business and the personal one. Tests shape the state on disk with save(), put_log() and direct
// writes, then compare whole answers.
class PilotStatus : public testing::FakeReplyTest {
  protected:
    PilotStatus() : FakeReplyTest(register_commands) {}
    void SetUp() override {
        // The base goes first, as reply_with and home_ belong to it.
        FakeReplyTest::SetUp();
        business_ = testing::unique_business_id("status");
        reply_with(Json({{"success", true},
                         {"data", {{{"id", business_}, {"name", "Shop"}},
                                   {{"id", "personal"}, {"isPersonal", true}}}}})
                       .dump());
        testing::sign_in_team_account("acct-1");
    }
    void TearDown() override {
        // The cleanup finds its entries by business_, so a test must not change that id once it
        // has saved something.
        testing::remove_pilot_entries(business_);
        (void)accounts::reset_verified_account();
    }
    Answer status(const std::string& id) { return call("workspace_pilot_status", {{"businessId", id}}); }
    Answer status() { return status(business_); }
    Answer log() { return call("workspace_pilot_log", {{"businessId", business_}}); }
    fs::path pilots() const { return home_.data_dir() / "workspace-pilots"; }
    fs::path host_log() const {
        return home_.data_dir() / "workspace-hosts" / business_ / "host.log";
    }
    // Writes the connection and stores its token under the reference the connection names, then
    // returns the connection for comparison with the answer. It uses EXPECT because ASSERT can't
    // be used in a function that returns a value.
    Connection save(const std::string& endpoint, bool is_host) {
        Connection c = testing::test_connection(business_, endpoint);
        c.is_host = is_host;
        EXPECT_TRUE(save_connection(business_, c));
        testing::store_secret(c.credential_ref, "tok-1");
        return c;
    }
    void put_log(const std::string& bytes) {
        // save() only records a connection and starts no host, so the log's folder has to be made
        // here.
        fs::create_directories(host_log().parent_path());
        testing::write_file(host_log(), bytes);
    }
    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }
    std::string business_;
};

TEST_F(PilotStatus, NotConfiguredDisconnectedAndConnected) {
    auto a = status();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"status", "not-configured"}}));

    testing::FakeTeamHost host;
    host.route("GET /v1/workspaces/ws_1/capabilities", {{"json", kDocument}});
    const Connection c = save(host.endpoint(), false);
    a = status();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"status", "connected"},
                             {"connection", json::to_json_value(c)},
                             {"capabilities", kDocument}}));
    ASSERT_EQ(host.requests().size(), 1u);

    // The marker answers before anything is read or contacted.
    host.clear_requests();
    testing::write_file(pilots() / (business_ + ".disconnected"), "");
    // The saved file is spoiled as well: had status() read it, the answer would be a failure and
    // not "disconnected".
    testing::write_file(pilots() / (business_ + ".json"), "not a connection");
    a = status();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"status", "disconnected"}}));
    EXPECT_TRUE(host.requests().empty());
    // The same marker is a normal state for status but a refusal for the log.
    expect_refused(log(), kDisconnected);
}

TEST_F(PilotStatus, FailedContactsAreStatesNotFailures) {
    // Nothing listens on port 1.
    const Connection offline = save("http://127.0.0.1:1", false);
    auto a = status();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json({{"status", "offline"},
                             {"connection", json::to_json_value(offline)},
                             {"error", std::string(kHostUnavailable)}}));

    // The endpoint is the same dead port, yet the answer is "access-denied" and not "offline", so
    // the missing owner is noticed before any contact is tried.
    Connection ownerless = offline;
    ownerless.local_account_id.reset();
    ASSERT_TRUE(save_connection(business_, ownerless));
    a = status();
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["status"], "access-denied");
    EXPECT_EQ(a.value["error"],
              "403: This older Team connection has no verified account owner. Join with a fresh "
              "invitation; the saved connection has been preserved.");
    EXPECT_EQ(a.value["connection"], json::to_json_value(ownerless));
}

TEST_F(PilotStatus, BusinessAndConnectionFailuresPassUnchanged) {
    // "personal" is in the business list and still refused, "ghost" isn't in the list, and "../x"
    // is refused for its form.
    expect_refused(status("personal"), "Personal stays local; select a business");
    expect_refused(status("ghost"), "Business is unavailable");
    expect_refused(status("../x"), "Invalid business");
    fs::create_directories(pilots());
    // Valid JSON without the fields of a connection is a failure, unlike a missing file, which
    // means "not-configured".
    testing::write_file(pilots() / (business_ + ".json"), "{}");
    expect_refused(status(), "Saved connection is invalid");
    expect_refused(log(), "Saved connection is invalid");
}

TEST_F(PilotStatus, TheLogWindow) {
    // The refusals build on each other: no connection, then one that isn't a host, then a host
    // without a log file. Each save() removes just the reason before it.
    expect_refused(log(), "No saved host for this business");
    save("http://127.0.0.1:1", false);
    expect_refused(log(), "This computer does not host this business");
    save("http://127.0.0.1:1", true);
    expect_refused(log(), "Server log unavailable");

    std::string forty(40000, 'x');
    // Changing letters make a window that starts at the wrong offset visible, which a run of one
    // letter would hide.
    for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<char>('a' + i % 26);
    // A three-byte character that straddles the window's first byte, and a
    // byte that is no UTF-8 at all.
    const std::string filler(32761, 'b');
    // The text has 100 + 3 + 32761 + 5 = 32869 bytes, so a window of 32768 starts at offset 101,
    // the second byte of the character at 100 to 102. Its two leftover bytes become one
    // replacement each, and the final 0xFF a third.
    const std::string straddling = std::string(100, 'a') + "\xE2\x82\xAC" + filler + "tail\xFF";
    const std::string repl = "\xEF\xBF\xBD";
    struct Case {
        std::string file;
        std::string text;
    };
    // The window is the last 32768 bytes: 40000 - 32768 = 7232 is where the long file's text
    // starts. A file of exactly that size comes back whole, and an empty one gives empty text, not
    // a refusal.
    const std::vector<Case> cases = {
        {"", ""},
        {std::string(100, 'q'), std::string(100, 'q')},
        {forty, forty.substr(7232)},
        {std::string(32768, 'z'), std::string(32768, 'z')},
        {straddling, repl + repl + filler + "tail" + repl},
    };
    for (const auto& c : cases) {
        put_log(c.file);
        auto a = log();
        ASSERT_TRUE(a.ok) << a.value;
        ASSERT_TRUE(a.value.is_string());
        // The message shows the file's size, since the text itself can run to thousands of
        // characters.
        EXPECT_EQ(a.value.get<std::string>(), c.text) << c.file.size();
    }
    // With the file gone the refusal returns, so the text isn't kept from the earlier calls.
    fs::remove(host_log());
    expect_refused(log(), "Server log unavailable");
}

}  // namespace
}  // namespace qv::workspace_pilot
