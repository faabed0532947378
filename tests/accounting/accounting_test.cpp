// The finance commands against the recording fake: the texts each call
// sends and where, that no value shows on a one-shot child's command line,
// the refusals that start nothing and the reading of every reply.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::accounting {
// Declared by hand here; the fixture below hands it to its base as the function that fills the
// command table.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

using Json = nlohmann::json;

// The base supplies call, reply_with, clear_log and requests; this class adds only which commands
// are registered. A test sets the reply first, then calls, then reads back what was recorded.
class AccountingTest : public testing::FakeReplyTest {
  protected:
    AccountingTest() : FakeReplyTest(accounting::register_commands) {}
};

// Operations that must be recorded as run in "lane" mode; an operation not listed here is expected
// as "oneshot". The names use hyphens because the lookup is made with the operation name, after
// hyphens() has changed the command name.
const std::set<std::string> kLane = {"acc-pl-summary",       "acc-invoices-list", "acc-invoice-email",
                                     "acc-invoice-checkout", "acc-customer-billing", "pf-goals-list",
                                     "pf-budgets-list",      "pf-monthly-snapshot"};

// Takes its argument by value, so the caller's command name stays as it is for the messages:
// acc_pl_summary gives acc-pl-summary.
std::string hyphens(std::string s) {
    for (char& c : s) {
        if (c == '_') c = '-';
    }
    return s;
}

TEST_F(AccountingTest, EveryCommandSendsItsTextsInOrderAndNoValueOnTheCommandLine) {
    // The keys are written b, a, A on purpose. The JSON library keeps object keys sorted by byte
    // value, so the text sent must have A before a before b, without spaces, with é left as it is
    // and the quote, backslash and newline escaped.
    const Json obj = Json::parse(R"({"b":1,"a":[0.1,"é\"\\\n"],"A":null})");
    const std::string obj_text = "{\"A\":null,\"a\":[0.1,\"é\\\"\\\\\\n\"],\"b\":1}";
    // That is 204800 characters, while Linux takes at most 128 KiB in a single argument. A command
    // that put the value on the command line could not start its child at all.
    const std::string big(200 * 1024, 'x');  // beyond what one argument may carry
    // command, arguments, texts after the operation
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {"acc_transactions_list", Json::object(), {""}},
        {"acc_transactions_list", {{"businessId", "b1"}}, {"b1"}},
        {"acc_transactions_list_external_local", {{"limit", "50"}}, {"50"}},
        {"acc_transactions_list_external_local", {{"limit", nullptr}}, {""}},
        {"acc_transaction_create", {{"data", obj}}, {obj_text, ""}},
        {"acc_transaction_create", {{"data", nullptr}, {"businessId", ""}}, {"null", ""}},
        {"acc_transaction_upsert_external", {{"data", big}, {"businessId", "b"}}, {"\"" + big + "\"", "b"}},
        {"acc_tx_update", {{"patch", obj}, {"id", "t1"}}, {"t1", obj_text}},
        {"acc_transaction_delete", {{"id", "t1"}}, {"t1"}},
        {"acc_rules_list", {{"businessId", nullptr}}, {""}},
        {"acc_rules_upsert", {{"data", Json::array()}, {"businessId", "b"}}, {"[]", "b"}},
        {"acc_rules_delete", {{"id", ""}}, {""}},
        {"acc_suggestions_list", Json::object(), {"{}"}},
        {"acc_suggestions_list", {{"opts", nullptr}}, {"{}"}},
        {"acc_suggestions_list", {{"opts", obj}}, {obj_text}},
        {"acc_suggestion_apply", {{"opts", nullptr}}, {"null"}},
        {"acc_suggestion_dismiss", {{"merchantKey", "coffee"}}, {"coffee"}},
        {"acc_suggestion_ai_guess", {{"input", 2.5}}, {"2.5"}},
        {"acc_pl_summary", Json::object(), {"", "", ""}},
        {"acc_pl_summary", {{"to", "2026-12-31"}}, {"", "2026-12-31", ""}},
        {"acc_pl_summary", {{"from", "a"}, {"to", "b"}, {"businessId", "c"}}, {"a", "b", "c"}},
        {"acc_export_schedule_c", {{"opts", {{"year", 2026}}}}, {"{\"year\":2026}"}},
        {"acc_coa_list", Json::object(), {"", "0"}},
        {"acc_coa_list", {{"activeOnly", nullptr}}, {"", "0"}},
        {"acc_coa_list", {{"activeOnly", false}, {"businessId", "b"}}, {"b", "0"}},
        {"acc_coa_list", {{"activeOnly", true}}, {"", "1"}},
        {"acc_coa_create", {{"data", obj}}, {obj_text, ""}},
        {"acc_coa_update", {{"id", "a1"}, {"patch", {{"name", "X"}}}}, {"a1", "{\"name\":\"X\"}"}},
        {"acc_coa_delete", {{"id", "a1"}}, {"a1"}},
        {"acc_je_list", Json::object(), {"{}"}},
        {"acc_je_list", {{"filter", nullptr}}, {"{}"}},
        {"acc_je_list", {{"filter", obj}}, {obj_text}},
        {"acc_invoices_list", Json::object(), {""}},
        {"acc_invoice_create", {{"data", nullptr}}, {"null", ""}},
        {"acc_invoice_status", {{"id", "i1"}, {"status", "paid"}}, {"i1", "paid"}},
        {"acc_invoice_delete", {{"id", "i1"}}, {"i1"}},
        {"acc_invoice_email", {{"businessId", ""}, {"data", big}}, {"", "\"" + big + "\""}},
        {"acc_invoice_checkout", {{"businessId", "b"}, {"data", obj}}, {"b", obj_text}},
        {"acc_customer_billing", {{"businessId", "b"}}, {"b", ""}},
        {"acc_customer_billing", {{"businessId", "b"}, {"data", nullptr}}, {"b", ""}},
        {"acc_customer_billing", {{"businessId", "b"}, {"data", {{"c", 1}}}}, {"b", "{\"c\":1}"}},
        {"acc_reseed_demo", Json::object(), {""}},
        {"acc_clear_demo", {{"businessId", "b"}}, {"b"}},
        {"acc_clear_all", {{"businessId", ""}}, {""}},
        {"plaid_link_token_create", Json::object(), {"default"}},
        {"plaid_link_token_create", {{"businessId", nullptr}}, {"default"}},
        {"plaid_link_token_create", {{"businessId", ""}}, {""}},
        {"plaid_public_token_exchange", {{"publicToken", "p"}, {"metadata", nullptr}}, {"p", "null", ""}},
        {"plaid_public_token_exchange", {{"publicToken", "p"}, {"metadata", obj}, {"businessId", "b"}},
         {"p", obj_text, "b"}},
        {"plaid_items_list", Json::object(), {""}},
        {"plaid_accounts_list", Json::object(), {"", "", ""}},
        {"plaid_accounts_list", {{"itemId", "i"}, {"visibleOnly", false}}, {"", "i", ""}},
        {"plaid_accounts_list", {{"visibleOnly", true}}, {"", "", "1"}},
        {"plaid_accounts_balances", {{"itemId", "i"}}, {"i"}},
        {"plaid_account_set_visibility", {{"accountId", "a"}, {"visible", false}}, {"a", "0"}},
        {"plaid_account_set_accounting", {{"accountId", "a"}, {"included", true}}, {"a", "1"}},
        {"plaid_account_set_business", {{"accountId", "a"}, {"businessId", "b"}}, {"a", "b"}},
        {"plaid_sync_now", Json::object(), {""}},
        {"plaid_item_remove", {{"itemId", "i"}}, {"i"}},
        {"pf_goals_list", {{"ignored", 1}}, Json::array()},
        {"pf_goal_create", {{"data", obj}}, {obj_text}},
        {"pf_goal_update", {{"id", "g"}, {"data", 1}}, {"g", "1"}},
        {"pf_goal_delete", {{"id", "g"}}, {"g"}},
        {"pf_budgets_list", Json::object(), Json::array()},
        {"pf_budget_create", {{"data", "x"}}, {"\"x\""}},
        {"pf_budget_update", {{"id", "u"}, {"data", false}}, {"u", "false"}},
        {"pf_budget_delete", {{"id", "u"}}, {"u"}},
        {"pf_monthly_snapshot", Json::object(), {""}},
        {"pf_monthly_snapshot", {{"month", "2026-05"}}, {"2026-05"}},
        {"pf_clear_demo", Json::object(), Json::array()},
    };
    // A success without data, so the answer is null whatever the command does with data. One reply
    // then serves the whole table.
    reply_with(R"({"success":true})");
    std::set<std::string> seen;
    for (const auto& [command, args, texts] : cases) {
        seen.insert(command);
        // Without this the count of one request below would include the calls of earlier rows.
        clear_log();
        Answer a = call(command, args);
        EXPECT_TRUE(a.ok) << command << " " << a.value.dump().substr(0, 300);
        EXPECT_EQ(a.value, nullptr) << command;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << command;
        const std::string op = hyphens(command);
        // Position 0 is the operation, hence one more than the texts. This stops the test on a
        // mismatch, because the loop below indexes by the expected size.
        ASSERT_EQ(got[0].args.size(), texts.size() + 1) << command;
        EXPECT_EQ(got[0].args[0], op);
        const bool lane = kLane.count(op) > 0;
        EXPECT_EQ(got[0].mode, lane ? "lane" : "oneshot") << command;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string sent = got[0].args[i + 1];
            if (lane) {
                // The worker's input carries any length; only what no
                // command line could take is staged, as for every lane.
                const Json& r = got[0].resolved[i + 1];
                // A lane argument is recorded either as the plain string or, when it was staged,
                // as an object with the string under "text". Both are accepted, since the size of
                // the value decides which one appears.
                EXPECT_EQ(r.is_string() ? r : r["text"], texts[i]) << command << " " << i;
                continue;
            }
            // A one-shot text must arrive as a reference to a file, even when it is empty or one
            // character long.
            ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command << " " << i << " sent a value inline";
            // Compared with the recorded content, since the file itself must be gone by now.
            EXPECT_EQ(got[0].resolved[i + 1]["text"], texts[i]) << command << " " << i;
            // The prefix "@qvmsg:" is seven characters, so the rest is the path. The file has to
            // be removed before the call returns, or finance data would stay on disk.
            EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << command << " left its file";
        }
    }
    // Repeated rows collapse in the set, so this counts distinct commands, not rows. A row for a
    // command not yet in the table raises the count, and the number must follow.
    EXPECT_EQ(seen.size(), 50u) << "every command once at least";
}

// With neither offset nor limit only the business is sent. As soon as one of them has a value,
// three texts go out in the order business, offset, limit, with "" for the one left out: a limit
// of 50 alone gives "", "", "50". Null counts as left out, but an offset of 0 is a value and is
// sent as "0".
TEST_F(AccountingTest, TheLedgerSendsItsPagingOnlyWhenThePageAsksForIt) {
    // arguments, texts after the operation
    const std::vector<std::pair<Json, Json>> cases = {
        {Json::object(), {""}},
        {{{"offset", nullptr}, {"limit", nullptr}, {"businessId", "b"}}, {"b"}},
        {{{"limit", 50}}, {"", "", "50"}},
        {{{"offset", 0}}, {"", "0", ""}},
        {{{"limit", 1}, {"offset", 100}, {"businessId", "b"}}, {"b", "100", "1"}},
        {{{"offset", 2147483647}, {"limit", 1000}}, {"", "2147483647", "1000"}},
    };
    reply_with(R"({"success":true,"data":{"items":[],"total":0}})");
    for (const auto& [args, texts] : cases) {
        clear_log();
        Answer a = call("acc_transactions_list", args);
        EXPECT_TRUE(a.ok) << args;
        auto got = requests();
        ASSERT_EQ(got.size(), 1u) << args;
        // The size is part of the rule under test: two extra empty texts would be a failure here,
        // not a harmless addition.
        ASSERT_EQ(got[0].args.size(), texts.size() + 1) << args;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(got[0].resolved[i + 1]["text"], texts[i]) << args << " " << i;
        }
    }
}

TEST_F(AccountingTest, ABadOffsetOrLimitIsRefusedWithItsSentenceAndStartsNothing) {
    // Each sentence ends with the refused value written as JSON, so the string "50" appears with
    // its quotes and the number 50 would appear without them.
    const std::string offset = "The offset must be a whole number from 0 to 2147483647: ";
    const std::string limit = "The limit must be a whole number from 1 to 1000: ";
    // The numbers sit just outside the allowed range: 0 and 1001 for the limit, -1 and 2147483648
    // for the offset. The last number, 18446744073709551615, is the largest unsigned 64-bit value
    // and would turn into -1 if it were read as signed. Rows with both keys carry a valid limit,
    // so the sentence must be the one about the offset.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"limit", 0}}, limit + "0"},
        {{{"limit", 1001}}, limit + "1001"},
        {{{"limit", -1}}, limit + "-1"},
        {{{"limit", 2.5}}, limit + "2.5"},
        {{{"limit", "50"}}, limit + "\"50\""},
        {{{"offset", -1}, {"limit", 10}}, offset + "-1"},
        {{{"offset", 2147483648LL}, {"limit", 10}}, offset + "2147483648"},
        {{{"offset", 18446744073709551615ULL}}, offset + "18446744073709551615"},
        {{{"offset", true}}, offset + "true"},
        {{{"offset", Json::array({1})}}, offset + "[1]"},
    };
    // The fake would answer with success, so a value that slipped past the check would show as an
    // accepted call.
    reply_with(R"({"success":true,"data":[]})");
    for (const auto& [args, sentence] : cases) {
        clear_log();
        Answer a = call("acc_transactions_list", args);
        EXPECT_FALSE(a.ok) << args;
        EXPECT_EQ(a.value, sentence) << args;
        EXPECT_TRUE(requests().empty()) << args;
    }
}

TEST_F(AccountingTest, AStagingFolderThatCannotBeMadeFailsTheOneShotCallAndSendsNothing) {
    // /dev/null is a device and not a folder, so nothing can be created below it whatever rights
    // the user has.
    testing::ScopedEnv env{{"XDG_RUNTIME_DIR", "/dev/null/none"}};
    reply_with(R"({"success":true,"data":1})");
    Answer a = call("acc_transactions_list", {{"businessId", "secret-business"}});
    EXPECT_FALSE(a.ok);
    // Failing is the only accepted outcome: falling back to sending the text inline would put the
    // business on the command line.
    EXPECT_TRUE(requests().empty());
}

TEST_F(AccountingTest, AMissingOrIllTypedArgumentStartsNothing) {
    // command, arguments, the key refused
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"acc_transactions_list_external_local", {{"limit", 50}}, "limit"},
        {"acc_transaction_create", Json::object(), "data"},
        {"acc_transaction_create", {{"data", 1}, {"businessId", 7}}, "businessId"},
        {"acc_tx_update", {{"patch", 1}}, "id"},
        {"acc_suggestion_apply", Json::object(), "opts"},
        {"acc_suggestion_dismiss", {{"merchantKey", nullptr}}, "merchantKey"},
        {"acc_pl_summary", {{"from", 2026}}, "from"},
        {"acc_coa_list", {{"activeOnly", "true"}}, "activeOnly"},
        {"acc_invoice_create", Json::object(), "data"},
        {"acc_invoice_email", {{"data", 1}}, "businessId"},
        {"acc_invoice_checkout", {{"businessId", "b"}}, "data"},
        {"acc_customer_billing", {{"data", 1}}, "businessId"},
        {"acc_clear_all", Json::object(), "businessId"},
        {"plaid_account_set_visibility", {{"accountId", "a"}, {"visible", nullptr}}, "visible"},
        {"plaid_account_set_accounting", {{"accountId", "a"}, {"included", "1"}}, "included"},
        {"plaid_account_set_business", {{"accountId", "a"}}, "businessId"},
        {"plaid_public_token_exchange", {{"publicToken", "p"}}, "metadata"},
        {"pf_goal_delete", {{"id", 3}}, "id"},
        {"pf_monthly_snapshot", {{"month", 5}}, "month"},
    };
    for (const auto& [command, args, key] : cases) {
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command;
        const std::string want = "invalid args `" + key + "` for command `" + command + "`: ";
        // Only the start of the message is compared, up to the colon and space; the reason that
        // follows is left open.
        EXPECT_EQ(a.value.get<std::string>().rfind(want, 0), 0u) << a.value;
        EXPECT_TRUE(requests().empty()) << command;
    }
}

TEST_F(AccountingTest, RepliesReadTheSameOnBothWaysOfRunning) {
    // reply, data answer, acknowledgement answer, ok; "<" checks the start
    const std::vector<std::tuple<std::string, Json, Json, bool>> cases = {
        {R"({"success":true,"data":{"b":1,"a":2}})", {{"a", 2}, {"b", 1}}, nullptr, true},
        {R"({"success":true})", nullptr, nullptr, true},
        {"\n  {\"success\":true,\"data\":[1],\"error\":\"ignored\"}\n\n", {1}, nullptr, true},
        {R"({"success":false})", "Unknown error", "Unknown error", false},
        {R"({"success":false,"error":""})", "", "", false},
        {R"({"success":false,"error":{"m":1}})", "Unknown error", "Unknown error", false},
        {R"({"success":"true","data":1,"error":"said so"})", "said so", "said so", false},
        {R"({"success":1,"data":1})", "Unknown error", "Unknown error", false},
        {R"([{"success":true}])", "Unknown error", "Unknown error", false},
        {R"(log line {"success":true})", "<Parse error: ", "<Parse error: ", false},
        {R"({"success":true} trailing)", "<Parse error: ", "<Parse error: ", false},
        {"", "<Parse error: ", "<Parse error: ", false},
    };
    // A one-shot and a lane command of each reply kind.
    const std::vector<std::tuple<std::string, Json, bool>> commands = {
        {"acc_transactions_list", Json::object(), false},
        {"acc_pl_summary", Json::object(), false},
        {"acc_clear_demo", Json::object(), true},
        {"acc_rules_delete", {{"id", "r"}}, true},
    };
    for (const auto& [reply, data_answer, ack_answer, ok] : cases) {
        reply_with(reply);
        for (const auto& [command, args, ack] : commands) {
            Answer a = call(command, args);
            Json want = ack ? ack_answer : data_answer;
            // A lane worker always answers an envelope; the fake's unreadable
            // text reaches the core as a JSON text, which is no envelope.
            if (command == "acc_pl_summary" && want == "<Parse error: ") want = "Unknown error";
            EXPECT_EQ(a.ok, ok) << command << " " << reply;
            // The leading "<" is a mark of the table and not part of the answer. "<Parse error: "
            // means the answer must begin with "Parse error: ".
            if (want.is_string() && want.get<std::string>().rfind("<", 0) == 0) {
                // A value that is no string is dumped instead, so a wrong kind of answer fails the
                // comparison and does not throw.
                const std::string got = a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
                const std::string prefix = want.get<std::string>().substr(1);
                EXPECT_EQ(got.rfind(prefix, 0), 0u) << command << " " << reply << " -> " << got;
                // Something has to follow the prefix, so an answer that names no cause does not
                // pass.
                EXPECT_GT(got.size(), prefix.size());
            } else {
                EXPECT_EQ(a.value, want) << command << " " << reply;
            }
        }
    }
}

TEST_F(AccountingTest, AFailedChildAnswersTheRunnersWordsUnchanged) {
    // The fake ends with code 3 after writing "not json" to its standard output, which is no
    // envelope, so the runner's own sentence with both streams is the answer.
    reply_with("@exit:3 not json");
    Answer a = call("acc_rules_list");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Node process failed with code 3:\nSTDOUT: not json\nSTDERR: ");
    // Here the child fails as well, but its output is a readable envelope. The error inside it is
    // then the answer, without the exit code.
    reply_with("@exit:1 {\"success\":false,\"error\":\"no such rule\"}");
    EXPECT_EQ(call("acc_rules_list").value, "no such rule");
}

}  // namespace
}  // namespace qv
