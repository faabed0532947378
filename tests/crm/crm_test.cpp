// The CRM's forwarded commands against the recording fake: the vector each
// call sends, the refusals that send nothing, the reading of every reply, the
// staging of long elements and the business list's bound.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::crm {
// Hand-written declaration of the registration function. Its namespace and parameter type have to
// match the definition, or the test program fails to link.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

class CrmTest : public testing::FakeReplyTest {
  protected:
    // The fixture gets the CRM's registration function and no other, so `table_` holds just this
    // family's commands and its size can be compared with a fixed number.
    CrmTest() : FakeReplyTest(crm::register_commands) {}

};

using testing::missing;
using testing::refusal;

// Each row gives a payload and the exact argument vector it must turn into. An absent or null
// `businessId` becomes an empty element instead of being dropped, so the elements after the
// operation name keep their positions. Only the contact and deal lists are expected on the lane;
// the other commands are one-shot runs.
TEST_F(CrmTest, EveryCommandSendsItsVectorOnItsLane) {
    // The keys are out of order on purpose. nlohmann's default object sorts them by byte value, so
    // `b`, `a`, `A` comes out as `A`, `a`, `b`. The text also shows the escaping: é stays as raw
    // UTF-8, while the newline and the control character are written as escapes.
    const Json obj = Json::parse(R"({"b":1,"a":[1.5,"é\n\u0001"],"A":null})");
    const std::string obj_text = "{\"A\":null,\"a\":[1.5,\"é\\n\\u0001\"],\"b\":1}";
    // command, arguments, vector sent, lane or one-shot
    const std::vector<SendCase> cases = {
        {"crm_contacts_list", Json::object(), {"crm-contacts-list", ""}, "lane"},
        {"crm_contacts_list", {{"businessId", nullptr}}, {"crm-contacts-list", ""}, "lane"},
        {"crm_contacts_list", {{"businessId", "b1"}}, {"crm-contacts-list", "b1"}, "lane"},
        // A payload that is no object has no members.
        {"crm_contacts_list", Json::array({"b1"}), {"crm-contacts-list", ""}, "lane"},
        {"crm_contact_create", {{"data", obj}}, {"crm-contact-create", obj_text, ""}, "oneshot"},
        {"crm_contact_update", {{"id", "c1"}, {"data", nullptr}}, {"crm-contact-update", "c1", "null"}, "oneshot"},
        {"crm_contact_delete", {{"id", ""}}, {"crm-contact-delete", ""}, "oneshot"},
        {"crm_contacts_search", {{"query", ""}}, {"crm-contacts-search", "", ""}, "oneshot"},
        {"crm_contacts_bulk_create", {{"data", Json::array()}, {"businessId", "b"}},
         {"crm-contacts-bulk-create", "[]", "b"}, "oneshot"},
        {"crm_contacts_summary", Json::object(), {"crm-contacts-summary", ""}, "oneshot"},
        {"crm_activities_list", Json::object(), {"crm-activities-list", "", ""}, "oneshot"},
        {"crm_activities_list", {{"businessId", "b"}}, {"crm-activities-list", "", "b"}, "oneshot"},
        {"crm_activity_create", {{"data", "x"}, {"businessId", ""}}, {"crm-activity-create", "\"x\"", ""}, "oneshot"},
        {"crm_tags_list", {{"businessId", "b"}}, {"crm-tags-list", "b"}, "oneshot"},
        {"crm_followups_list", Json::object(), {"crm-followups-list", ""}, "oneshot"},
        {"crm_deals_list", Json::object(), {"crm-deals-list", "", ""}, "lane"},
        {"crm_deals_list", {{"businessId", "b"}}, {"crm-deals-list", "", "b"}, "lane"},
        {"crm_deal_create", {{"data", 2.5}}, {"crm-deal-create", "2.5", ""}, "oneshot"},
        {"crm_deal_update", {{"data", Json::object()}, {"id", "d"}}, {"crm-deal-update", "d", "{}"}, "oneshot"},
        {"crm_deal_delete", {{"id", "d"}}, {"crm-deal-delete", "d"}, "oneshot"},
        {"crm_pipeline_summary", {{"businessId", ""}}, {"crm-pipeline-summary", ""}, "oneshot"},
        {"crm_stale_deals", Json::object(), {"crm-stale-deals", "7", ""}, "oneshot"},
        {"crm_stale_deals", {{"days", 0}, {"businessId", "b"}}, {"crm-stale-deals", "0", "b"}, "oneshot"},
        {"crm_stale_deals", {{"days", 4294967295u}}, {"crm-stale-deals", "4294967295", ""}, "oneshot"},
        {"crm_businesses_list", {{"ignored", 1}}, {"crm-businesses-list"}, "oneshot"},
        {"crm_business_create", {{"data", obj}}, {"crm-business-create", obj_text}, "oneshot"},
        {"crm_business_rename", {{"id", "b"}, {"name", ""}}, {"crm-business-rename", "b", ""}, "oneshot"},
        {"crm_business_update", {{"id", "b"}, {"data", {{"k", 1}}}},
         {"crm-business-update", "{\"k\":1}", "b"}, "oneshot"},
        {"crm_business_delete", {{"id", "b"}}, {"crm-business-delete", "b"}, "oneshot"},
        {"crm_clear_demo", Json::object(), {"crm-clear-demo", ""}, "oneshot"},
        {"crm_reseed_demo", {{"businessId", "b"}}, {"crm-reseed-demo", "b"}, "oneshot"},
        // E-mail marketing.
        {"marketing_brevo_create_campaign", {{"data", obj}}, {"marketing-brevo-create-campaign", obj_text}, "oneshot"},
        {"marketing_brevo_send_test", {{"data", "abc"}}, {"marketing-brevo-send-test", "\"abc\""}, "oneshot"},
        {"marketing_brevo_send_now", {{"data", nullptr}}, {"marketing-brevo-send-now", "null"}, "oneshot"},
        {"marketing_brevo_send_review_item", {{"data", Json::parse(R"({"zeta":1,"alpha":2})")}},
         {"marketing-brevo-send-review-item", R"({"alpha":2,"zeta":1})"}, "oneshot"},
        {"marketing_brevo_send_audience_campaign", {{"data", Json::array()}},
         {"marketing-brevo-send-audience-campaign", "[]"}, "oneshot"},
        {"crm_brevo_sync_contacts", {{"data", {{"businessId", "b"}}}}, {"crm-brevo-sync-contacts", R"({"businessId":"b"})"},
         "oneshot"},
        {"crm_brevo_list_status", Json::object(), {"crm-brevo-list-status", "", "Quorvel Users"}, "oneshot"},
        {"crm_brevo_list_status", {{"businessId", nullptr}, {"listName", nullptr}},
         {"crm-brevo-list-status", "", "Quorvel Users"}, "oneshot"},
        {"crm_brevo_list_status", {{"businessId", "b"}, {"listName", ""}}, {"crm-brevo-list-status", "b", ""}, "oneshot"},
        {"crm_brevo_list_status", {{"listName", std::string(3000, 'n')}},
         {"crm-brevo-list-status", "", std::string(3000, 'n')}, "oneshot"},
    };
    // One successful envelope serves all the rows, since this test looks at what is sent and not
    // at how the answer is shaped.
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    auto seen = expect_each_sends(cases);
    // This count and the next one work as a pair. A newly registered command raises the table's
    // size, and a command without a row leaves `seen` short, so adding a command means adding a
    // row and raising both numbers.
    EXPECT_EQ(seen.size(), 31u) << "every command has a case";
    EXPECT_EQ(table_.size(), 31u);
}

// The error texts are compared whole, because they are what the caller receives. They tell three
// situations apart: a key that is missing, a value of the wrong JSON type, and an integer outside
// the range.
TEST_F(CrmTest, ARefusedArgumentSendsNothing) {
    const std::string u32 = ", expected u32";
    // For `days` the JSON type is judged before the value. 3.0 is refused as a floating point
    // number although it is whole, and 1e3 is reported as `1000.0`. -1 and 4294967296 (2^32, one
    // past the u32 maximum) are integers, so they are an invalid value and not an invalid type.
    // Where two arguments are missing, as in `crm_deal_update` with an empty object, the id is the
    // one reported.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"crm_contact_update", Json::object(), missing("crm_contact_update", "id")},
        {"crm_contact_update", {{"id", "c"}}, missing("crm_contact_update", "data")},
        {"crm_contact_update", {{"id", nullptr}, {"data", 1}},
         refusal("crm_contact_update", "id", "invalid type: null, expected a string")},
        {"crm_contact_create", Json::array({1}), missing("crm_contact_create", "data")},
        {"crm_contacts_search", {{"query", 5}},
         refusal("crm_contacts_search", "query", "invalid type: integer `5`, expected a string")},
        {"crm_contacts_list", {{"businessId", true}},
         refusal("crm_contacts_list", "businessId", "invalid type: boolean `true`, expected a string")},
        {"crm_deal_update", Json::object(), missing("crm_deal_update", "id")},
        {"crm_deal_create", {{"businessId", "b"}}, missing("crm_deal_create", "data")},
        // The business update reads `id` before `data`.
        {"crm_business_update", Json::object(), missing("crm_business_update", "id")},
        {"crm_business_update", {{"data", Json::object()}}, missing("crm_business_update", "id")},
        {"crm_business_update", {{"id", "b"}}, missing("crm_business_update", "data")},
        {"crm_business_rename", {{"id", "b"}}, missing("crm_business_rename", "name")},
        {"crm_stale_deals", {{"days", 3.0}},
         refusal("crm_stale_deals", "days", "invalid type: floating point `3.0`" + u32)},
        {"crm_stale_deals", {{"days", 1e3}},
         refusal("crm_stale_deals", "days", "invalid type: floating point `1000.0`" + u32)},
        {"crm_stale_deals", {{"days", 7.5}},
         refusal("crm_stale_deals", "days", "invalid type: floating point `7.5`" + u32)},
        {"crm_stale_deals", {{"days", -1}},
         refusal("crm_stale_deals", "days", "invalid value: integer `-1`" + u32)},
        {"crm_stale_deals", {{"days", 4294967296u}},
         refusal("crm_stale_deals", "days", "invalid value: integer `4294967296`" + u32)},
        {"crm_stale_deals", {{"days", "7"}},
         refusal("crm_stale_deals", "days", "invalid type: string \"7\"" + u32)},
        // The first bad argument is the one named.
        {"crm_stale_deals", {{"days", -1}, {"businessId", 1}},
         refusal("crm_stale_deals", "days", "invalid value: integer `-1`" + u32)},
        {"marketing_brevo_send_now", Json::object(), missing("marketing_brevo_send_now", "data")},
        {"crm_brevo_sync_contacts", {{"businessId", "b"}}, missing("crm_brevo_sync_contacts", "data")},
        {"crm_brevo_list_status", {{"businessId", 7}},
         refusal("crm_brevo_list_status", "businessId", "invalid type: integer `7`, expected a string")},
        {"crm_brevo_list_status", {{"listName", false}},
         refusal("crm_brevo_list_status", "listName", "invalid type: boolean `false`, expected a string")},
    };
    for (const auto& [command, args, error] : cases) {
        // Clearing the log for each row ties the empty-log check below to this call alone, so a
        // request from an earlier row can neither cause nor hide a failure.
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        // An empty log shows that the arguments are checked before any process is started, not
        // after a run that is then thrown away.
        EXPECT_TRUE(requests().empty()) << command;
    }
}

// A body of raw bytes has no keys to look up. A command that reads an argument must refuse it,
// even when that argument is optional, while a command that reads none is unaffected.
TEST_F(CrmTest, ARawBytePayloadIsRefusedAndTheListReadsNothing) {
    // The call is built by hand and routed directly because it has to set `raw_body`. The lambda
    // blocks until the reply callback has run, so a command that never answers would hang the test
    // here.
    auto raw_call = [&](const std::string& name) {
        // Shared ownership keeps the promise alive inside the callback. If the reply comes from
        // another thread, `get()` can return while `set_value` is still finishing there, and a
        // promise on this stack frame could be destroyed too early.
        auto promise = std::make_shared<std::promise<Answer>>();
        router::CommandCall c;
        c.name = name;
        c.raw_body = true;
        c.reply = [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); };
        EXPECT_TRUE(router::route_command(table_, nullptr, std::move(c)));
        return promise->get_future().get();
    };
    clear_log();
    Answer a = raw_call("crm_tags_list");
    // `businessId` may be left out of a JSON payload, where it becomes an empty element, yet with
    // a bytes payload the attempt to read it is itself the error.
    EXPECT_EQ(a.value, refusal("crm_tags_list", "businessId",
                               "command crm_tags_list expected a value for key businessId but the IPC "
                               "call used a bytes payload"));
    EXPECT_TRUE(requests().empty());
    reply_with(R"({"success":true,"data":[]})");
    Answer list = raw_call("crm_businesses_list");
    EXPECT_TRUE(list.ok) << list.value;
    // The log was cleared before the first call and that call sent nothing, so the single request
    // belongs to the business list.
    ASSERT_EQ(requests().size(), 1u);
}

// Each way of reading a reply, through a command that uses it.
TEST_F(CrmTest, RepliesAreReadByTheRouteAndShapedByTheCommand) {
    const std::string data_prefix = "Parse error: ";
    // command, arguments, reply, ok, answer ("<prefix>" answers are checked by prefix)
    const std::vector<std::tuple<std::string, Json, std::string, bool, Json>> cases = {
        {"crm_contacts_search", {{"query", "q"}}, "  \n{\"success\":true,\"data\":[1]}\n ", true, Json::array({1})},
        {"crm_contacts_search", {{"query", "q"}}, R"({"success":true})", true, nullptr},
        {"crm_contacts_search", {{"query", "q"}}, R"({"success":"true","data":1})", false, "Unknown error"},
        {"crm_contacts_search", {{"query", "q"}}, R"({"data":1})", false, "Unknown error"},
        {"crm_contacts_search", {{"query", "q"}}, R"([true])", false, "Unknown error"},
        {"crm_contacts_search", {{"query", "q"}}, R"({"success":false,"error":""})", false, ""},
        {"crm_contacts_search", {{"query", "q"}}, R"({"success":false,"error":{}})", false, "Unknown error"},
        {"crm_contacts_search", {{"query", "q"}}, R"({"success":false,"error":"No such business","data":1})",
         false, "No such business"},
        {"crm_contacts_search", {{"query", "q"}}, "log line\n{\"success\":true}", false, "<Parse error: "},
        // The acknowledgement route drops the data.
        {"crm_contact_delete", {{"id", "c"}}, R"({"success":true,"data":{"x":1}})", true, nullptr},
        {"crm_deal_delete", {{"id", "d"}}, R"({"success":true,"data":false})", true, nullptr},
        {"crm_business_update", {{"id", "b"}, {"data", 1}}, R"({"success":true,"data":{"id":"b"}})", true, nullptr},
        {"crm_reseed_demo", Json::object(), R"({"success":false})", false, "Unknown error"},
        {"crm_clear_demo", Json::object(), "{\"success\":true} trailing", false, "<Parse error: "},
        // The summary reads its reply itself and answers a text.
        {"crm_contacts_summary", Json::object(), R"({"success":true,"data":"3 contacts."})", true, "3 contacts."},
        {"crm_contacts_summary", Json::object(), R"({"success":true,"data":{"n":3}})", true, ""},
        {"crm_contacts_summary", Json::object(), R"({"success":true,"data":null})", true, ""},
        {"crm_contacts_summary", Json::object(), R"({"success":true,"data":3})", true, ""},
        {"crm_contacts_summary", Json::object(), R"({"success":true})", true, ""},
        {"crm_contacts_summary", Json::object(), R"({"success":false,"error":"down"})", false, "down"},
        {"crm_contacts_summary", Json::object(), R"({"success":false,"data":"x"})", false, "Unknown error"},
        {"crm_contacts_summary", Json::object(), "not json", false, "<Parse error: "},
        // The list on its blocking job answers like the data route.
        {"crm_businesses_list", Json::object(), R"({"success":true,"data":[{"id":"p"}]})", true,
         Json::parse(R"([{"id":"p"}])")},
        {"crm_businesses_list", Json::object(), "{", false, "<Parse error: "},
        // A reply on the read lane is the same envelope.
        {"crm_contacts_list", Json::object(), R"({"success":true,"data":[2]})", true, Json::array({2})},
        {"crm_deals_list", Json::object(), R"({"success":false,"error":"locked"})", false, "locked"},
    };
    for (const auto& [command, args, reply, ok, answer] : cases) {
        reply_with(reply);
        Answer a = call(command, args);
        EXPECT_EQ(a.ok, ok) << command << " " << reply << " -> " << a.value;
        // A leading "<" in the expected answer is a marker of this table and not part of the
        // message. It asks for a check of the start only, because the rest of a parse error is the
        // JSON reader's own wording.
        if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
            const std::string prefix = answer.get<std::string>().substr(1);
            // The conversion to a string below throws on any other JSON type, so the test stops
            // here with a readable message instead.
            ASSERT_TRUE(a.value.is_string()) << a.value;
            const std::string got = a.value;
            EXPECT_EQ(got.rfind(prefix, 0), 0u) << command << " " << reply << " -> " << got;
            // "Parse error: " is 13 characters long, so a message of exactly that length would
            // have lost the description of what went wrong.
            EXPECT_GT(got.size(), prefix.size()) << "the reader's description follows";
        } else {
            EXPECT_EQ(a.value, answer) << command << " " << reply;
        }
    }
}

// The four commands handle their replies in different ways: plain data, the summary's own reading,
// the acknowledgement and the blocking job. When the process itself fails, none of them may put a
// prefix before the runner's message or reshape it.
TEST_F(CrmTest, RunnerFailuresPassUnchanged) {
    // The fake exits with code 3 after printing "partial". Both show up in the expected message,
    // with an empty part for the error output.
    reply_with("@exit:3 partial");
    for (const char* command : {"crm_tags_list", "crm_contacts_summary", "crm_clear_demo", "crm_businesses_list"}) {
        Answer a = call(command);
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.value, "Node process failed with code 3:\nSTDOUT: partial\nSTDERR: ") << command;
    }
}

// Elements that no command marks as staged still travel in a file when the
// command line could not carry them, or when they look like a reference.
TEST_F(CrmTest, OnlyElementsTheCommandLineCannotCarryAreStaged) {
    // 131072 - 3 = 131069 characters, and the two quotes make 131071 bytes. With the terminating
    // zero byte that is exactly the 131072 bytes Linux allows for a single argument on 4 KiB
    // pages, so one more byte has to go through a file.
    const std::string at_limit(128 * 1024 - 3, 'x');  // with its quotes: one byte under
    const std::string over(128 * 1024 - 2, 'x');      // with its quotes: 131072 bytes
    // Text that starts with the reference prefix is staged whatever its length. Sent inline it
    // would look just like a reference made by the staging itself, and the receiver could not tell
    // the user's words from a file to open.
    const std::string reference = "@qvmsg:/etc/passwd";
    // arguments, index of the element, whether it is staged, its text
    const std::vector<std::tuple<std::string, Json, bool, std::string>> cases = {
        {"crm_contacts_bulk_create", {{"data", at_limit}}, false, "\"" + at_limit + "\""},
        {"crm_contacts_bulk_create", {{"data", over}}, true, "\"" + over + "\""},
        {"crm_contacts_search", {{"query", std::string(5000, 'q')}}, false, std::string(5000, 'q')},
        {"crm_contacts_search", {{"query", reference}}, true, reference},
        {"crm_contacts_search", {{"query", "q"}, {"businessId", reference}}, true, reference},
    };
    // A success, a reported failure and an unreadable reply each leave the call by a different
    // path, and the temporary file has to be removed on all of them. The answers themselves are
    // not looked at here.
    for (const auto& replies : {R"({"success":true,"data":1})", R"({"success":false,"error":"no"})", "junk"}) {
        reply_with(replies);
        for (const auto& [command, args, is_staged, text] : cases) {
            clear_log();
            call(command, args);
            auto got = requests();
            ASSERT_EQ(got.size(), 1u);
            // The position follows from the arguments. Element 0 is the operation name, 1 is the
            // query or the data and 2 is the business id. The only row with a `businessId` is the
            // one whose business id is under test, so it looks at element 2.
            const std::size_t index = args.contains("businessId") ? 2 : 1;
            const std::string sent = got[0].args[index];
            if (!is_staged) {
                EXPECT_EQ(sent, text);
                continue;
            }
            // The test must stop here if the prefix is missing, because `substr(7)` below cuts off
            // the 7 characters of "@qvmsg:" and treats the remainder as a path.
            ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command;
            // For the rows whose input is already a reference, the prefix check alone would also
            // pass if the text had been sent untouched. Only the comparison shows that a new
            // reference was made.
            EXPECT_NE(sent, reference);
            // `resolved` holds what the fake read through the reference during its run, so it
            // proves that the file existed then and held the full text, although it is gone by
            // now.
            EXPECT_EQ(got[0].resolved[index]["text"], text);
            EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << "the file is gone after the call";
        }
    }
}

// é takes two bytes in UTF-8 (C3 A9), so n characters make 2n bytes. Texts built this way show
// that the staging limit counts bytes and not characters.
std::string two_byte_chars(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
}

// The e-mail payloads go to a file once their compact text passes 2000
// bytes, and the file is gone after the call whatever the reply.
TEST_F(CrmTest, EMailPayloadsOver2000BytesAreStagedAndRemoved) {
    // a JSON text's compact form has two quotes more than its content
    const std::vector<std::pair<Json, bool>> payloads = {
        {std::string(1998, 'p'), false},
        {std::string(1999, 'p'), true},
        {two_byte_chars(999), false},  // 1998 bytes and two quotes
        {two_byte_chars(999) + "x", true},
        {Json{{"html", std::string(5000, 'h')}}, true},
    };
    const std::vector<std::string> commands = {
        "marketing_brevo_create_campaign", "marketing_brevo_send_test", "marketing_brevo_send_now",
        "marketing_brevo_send_review_item", "marketing_brevo_send_audience_campaign", "crm_brevo_sync_contacts"};
    // A failed ASSERT inside this lambda leaves only the lambda, so the loops below go on with the
    // next command or payload.
    auto check = [&](const std::string& command, const Json& payload, bool is_staged, bool ok) {
        clear_log();
        Answer a = call(command, {{"data", payload}});
        EXPECT_EQ(a.ok, ok) << command << " " << a.value;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].args.size(), 2u);
        const std::string sent = got[0].args[1];
        if (!is_staged) {
            // `dump()` gives the compact form, the same text whose length decides about the
            // staging. Comparing with it also shows that nothing was reformatted on the way.
            EXPECT_EQ(sent, payload.dump()) << command;
            return;
        }
        ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command;
        EXPECT_EQ(got[0].resolved[1]["text"], payload.dump());
        EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << command << " " << a.value;
    };
    // Every command at the boundary; one of them with every payload and
    // every way a run can end.
    reply_with(R"({"success":true,"data":{"id":1}})");
    // Two payloads are enough for each command, as 2000 and 2001 bytes lie on either side of the
    // limit. A command whose argument was not marked as staged would fail on the second one.
    for (const auto& command : commands) {
        check(command, payloads[0].first, false, true);
        check(command, payloads[1].first, true, true);
    }
    // A reported failure, an unreadable reply and a process that exits with code 2 all make the
    // answer an error, hence the fixed false. The file must still be gone after each of them.
    for (const char* reply : {R"({"success":false})", "junk", "@exit:2 x"}) {
        reply_with(reply);
        for (const auto& [payload, is_staged] : payloads) check("marketing_brevo_send_now", payload, is_staged, false);
    }
    // These last calls check the texts of the answers, which the loops above leave aside: the
    // default message for a failure without an error text, and the prefix for an unreadable reply.
    reply_with(R"({"success":false})");
    EXPECT_EQ(call("crm_brevo_list_status").value, "Unknown error");
    reply_with("oops");
    EXPECT_EQ(call("marketing_brevo_send_now", {{"data", 1}}).value.get<std::string>().rfind("Parse error: ", 0), 0u);
}

// The fake never answers, so only the command's own time limit can end this call. The test
// therefore runs at least as long as that limit.
TEST_F(CrmTest, AHangingBusinessListEndsAfterItsBoundAndLeavesNoProcess) {
    reply_with("@hang");
    Answer a = call("crm_businesses_list");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Failed while waiting for node: Read-only startup command timed out; no automatic "
                       "retry was made");
    auto got = requests();
    // One request in the log bears out the message's claim that no retry was made.
    ASSERT_EQ(got.size(), 1u);
    // An answer to the caller is not enough, because the hanging process could outlive it. Its pid
    // comes from the log entry the fake wrote at the start of its run.
    EXPECT_TRUE(testing::wait_gone(got[0].pid));
}

}  // namespace
}  // namespace qv
