// The audit log commands: the limit, the reply reading of audit_read, the
// unexamined reply of audit_clear, and the real bundle's log.
#include <gtest/gtest.h>

#include "tools/support/fake_reply.hpp"

namespace qv::audit {
// Checks the audit commands at two levels: the fixture's tests call them in this process against
// prepared replies and look at the recorded requests, while the last test sends one batch through
// the real bundle. The fixture passes register_commands to its base class, so call() reaches the
// commands by name. Requests gather in log.jsonl across the calls of a test, so a test that counts
// them removes that file first.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

class AuditTest : public testing::FakeReplyTest {
  protected:
    AuditTest() : FakeReplyTest(audit::register_commands) {}
};

TEST_F(AuditTest, TheLimitIsSentInDecimal) {
    reply_with(R"({"success":true,"data":[]})");
    // An absent limit and a null one both become "200", while 0 is sent as it is; 4294967295 is
    // the largest unsigned 32-bit value.
    for (const auto& [args, sent] :
         std::vector<std::pair<Json, std::string>>{{Json::object(), "200"},
                                                   {{{"limit", nullptr}}, "200"},
                                                   {{{"limit", 0}}, "0"},
                                                   {{{"limit", 4294967295u}}, "4294967295"}}) {
        // Without this the second round would find two requests, and requests()[0] would still be
        // the one of the first.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        EXPECT_TRUE(call("audit_read", args).ok) << args;
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].args, Json({"audit-read", sent}));
        EXPECT_EQ(requests()[0].mode, "lane");
    }
    std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
    for (const Json& bad : {Json(-1), Json(1.5), Json("10"), Json(4294967296u)}) {
        Answer a = call("audit_read", {{"limit", bad}});
        EXPECT_FALSE(a.ok) << bad;
        EXPECT_NE(a.value.get<std::string>().find("limit"), std::string::npos) << a.value;
    }
    // The log was removed before the refused values were tried, so an empty list shows that none
    // of them got as far as a request.
    EXPECT_TRUE(requests().empty());
}

TEST_F(AuditTest, ReadIsDecidedByTheDataAndClearByTheRunAlone) {
    // Rows hold the reply, the expected ok and the value. In key order the last envelope reads
    // {"data":[],"error":7,"success":true}, which puts the 7 at column 20; in the order written
    // here it would be at column 35.
    const std::vector<std::tuple<std::string, bool, Json>> reads = {
        {R"({"success":false,"data":[{"operation":"x"}]})", true,
         Json::parse(R"([{"operation":"x"}])")},
        {R"({"success":false,"error":"Log locked"})", false, "Log locked"},
        {R"({"success":true})", false, "Unknown error"},
        // The lane hands the envelope on compactly, members in key order.
        {R"({"success":true,"data":[],"error":7})", false,
         "Failed to parse audit response: invalid type: integer `7`, expected a string at line 1 "
         "column 20"},
    };
    for (const auto& [reply, ok, value] : reads) {
        reply_with(reply);
        Answer a = call("audit_read");
        EXPECT_EQ(a.ok, ok) << reply;
        EXPECT_EQ(a.value, value) << reply;
    }
    for (const std::string reply : {R"({"success":false,"error":"read-only"})", "garbage", ""}) {
        reply_with(reply);
        ::testing::internal::CaptureStderr();
        Answer a = call("audit_clear");
        // Ends the capture before the next round starts one, as googletest allows a single stderr
        // capture at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(a.ok) << reply;
        EXPECT_EQ(a.value, Json(nullptr));
        EXPECT_NE(err.find("[backend-reply] audit-clear reported a failure"), std::string::npos)
            << err;
    }
    EXPECT_EQ(requests().back().mode, "oneshot");
    EXPECT_EQ(requests().back().args, Json({"audit-clear"}));
}

TEST(AuditEndToEnd, ChangesAreListedNewestFirstUntilCleared) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    auto out = testing::invoke_all({
        {"settings_kv_set", {{"key", "theme"}, {"value", "dark"}}},
        {"team_store_add", {{"connectionJson", R"({"teamId":"t1"})"}}},
        {"team_store_switch", {{"teamId", "missing"}}},
        {"audit_read", {{"limit", 2}}},
        {"audit_clear", Json::object()},
        {"audit_read", Json::object()},
    });
    ASSERT_TRUE(out[3].contains("ok")) << out[3];
    const Json& entries = out[3]["ok"];
    // Three changes were made and the limit is 2, so the oldest, settings_kv_set, drops out; the
    // failed switch is logged like the others.
    ASSERT_EQ(entries.size(), 2u) << entries;
    EXPECT_EQ(entries[0]["operation"], "team-store-switch");
    EXPECT_EQ(entries[0]["success"], false);
    EXPECT_EQ(entries[0]["error"], "Unknown Team connection: missing");
    EXPECT_EQ(entries[1]["operation"], "team-store-add");
    EXPECT_EQ(out[4], Json({{"ok", nullptr}}));
    // An empty list also shows that clearing leaves no entry of its own.
    EXPECT_EQ(out[5], Json({{"ok", Json::array()}}));
}

}  // namespace
}  // namespace qv
