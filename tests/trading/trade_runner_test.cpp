// The trading runner and the portfolio command against the recording fake
// backend, with the trade keys in the session's Secret Service: the command
// line, the environment, every sentence, and a hung run ended at its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/support/fake_reply.hpp"
#include "trading/trade_runner.hpp"
#include "trading_fixtures.hpp"
#include "util/json_reader.hpp"

namespace qv {
namespace trading {
// Drives the trade operations through a command table and compares what the backend child received
// and what the caller got back. Keys are saved with the save command, a script tells the fake
// backend what to answer, and the fake's log then shows the arguments and environment of each run.
// The keyring and the fake are shared by all calls in a test, so the log has to be cleared before
// a later run can be read as the first. The last two tests call the runner directly, one without a
// backend script and one with a shorter time limit.
void register_commands(router::CommandTable&);
}
namespace {

using Json = nlohmann::json;
using V = std::vector<std::string>;

class TradeRunner : public ::testing::Test {
  protected:
    TradeRunner() { trading::register_commands(table_); }

    // Saves through the command itself, so the entry names the runner later looks up are the ones
    // the command wrote. A failed ASSERT here leaves only this helper; the test goes on.
    void keys(const std::string& wallet, const std::string& name, const std::string& secret) {
        auto saved = testing::call_command(table_, "save_trade_key",
                                           {{"walletId", wallet}, {"keyName", name}, {"keySecret", secret}});
        ASSERT_TRUE(saved.ok) << saved.value;
        ASSERT_EQ(saved.value, Json(nullptr));
    }
    testing::CommandReply call(const std::string& name, Json args) {
        return testing::call_command(table_, name, std::move(args));
    }

    // Members are built in this order and torn down in reverse: the test store is in place before
    // the constructor body registers commands, and the home folder outlives everything else.
    testing::TempHome home_;
    testing::OwnKeyring keyring_;
    testing::FakeTradeBackend backend_;
    router::CommandTable table_;
};

// The ids w1 and W1 differ only in case and hold different keys, so a lookup that folded case
// would hand one wallet's key to the other.
TEST_F(TradeRunner, EachCommandRunsItsOperationWithTheAskedWalletsKeyAndOneProviderVariable) {
    keys("w1", "name-1", "secret-1");
    keys("W1", "name-upper", "secret-upper");
    keyring_.put("api_key", "main-key");
    // Set in the test's own process, which the child would normally inherit. The environments
    // below are compared whole, so a surviving "inherited" value fails them.
    testing::ScopedEnv inherited{{"OPENAI_API_KEY", "inherited"}, {"GOOGLE_API_KEY", "inherited"},
                                 {"ANTHROPIC_API_KEY", "inherited"}};
    // The script stays in force for all four calls. Each must return the bare [1], without the
    // success envelope around it.
    backend_.script(R"({"stdout":"{\"success\":true,\"data\":[1]}"})");
    EXPECT_EQ(call("cb_products", {{"walletId", "w1"}}).value, Json::array({1}));
    EXPECT_EQ(call("cb_best_price", {{"walletId", "W1"}, {"productId", "BTC-USD"}}).value, Json::array({1}));
    EXPECT_EQ(call("cb_order_history", {{"walletId", "w1"}}).value, Json::array({1}));
    EXPECT_EQ(call("get_trade_portfolio", {{"walletId", "w1"}}).value, Json::array({1}));
    auto runs = backend_.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["argv"].get<V>(), (V{"cb-products", "w1"}));
    EXPECT_EQ(runs[1]["argv"].get<V>(), (V{"cb-best-price", "W1", "BTC-USD"}));
    EXPECT_EQ(runs[2]["argv"].get<V>(), (V{"cb-order-history", "w1"}));
    EXPECT_EQ(runs[3]["argv"].get<V>(), (V{"coinbase-trade-portfolio", "w1"}));
    // No config.json has been written by this test yet, and the main key then goes out under the
    // Anthropic name.
    const Json w1 = {{"CB_TRADE_KEY_NAME", "name-1"}, {"CB_TRADE_KEY_SECRET", "secret-1"},
                     {"ANTHROPIC_API_KEY", "main-key"}};
    EXPECT_EQ(runs[0]["env"], w1);
    EXPECT_EQ(runs[1]["env"], Json({{"CB_TRADE_KEY_NAME", "name-upper"}, {"CB_TRADE_KEY_SECRET", "secret-upper"},
                                    {"ANTHROPIC_API_KEY", "main-key"}}));
    EXPECT_EQ(runs[3]["env"], w1);

    // The configured provider's own variable, the three others gone.
    testing::write_file(home_.data_dir() / "config.json", R"({"llmProvider":"deepseek"})");
    // Without clearing, at(0) would still be the first run from above and the check would look at
    // the old provider.
    backend_.clear_runs();
    call("cb_products", {{"walletId", "w1"}});
    // The same main key now travels under the DeepSeek name, although the three inherited
    // variables are still set in the parent.
    EXPECT_EQ(backend_.runs().at(0)["env"], Json({{"CB_TRADE_KEY_NAME", "name-1"}, {"CB_TRADE_KEY_SECRET", "secret-1"},
                                                   {"DEEPSEEK_API_KEY", "main-key"}}));
    testing::write_file(home_.data_dir() / "config.json", R"({"llmProvider":"google"})");
    backend_.clear_runs();
    call("cb_products", {{"walletId", "w1"}});
    EXPECT_EQ(backend_.runs().at(0)["env"], Json({{"CB_TRADE_KEY_NAME", "name-1"}, {"CB_TRADE_KEY_SECRET", "secret-1"},
                                                   {"GOOGLE_API_KEY", "main-key"}}));
    // No main key: no provider variable at all.
    keyring_.put("api_key", "");
    backend_.clear_runs();
    call("cb_products", {{"walletId", "w1"}});
    // The provider is still google and GOOGLE_API_KEY is still inherited, so the variable has to
    // be taken out of the child's environment, not merely left unset by the runner.
    EXPECT_EQ(backend_.runs().at(0)["env"], Json({{"CB_TRADE_KEY_NAME", "name-1"}, {"CB_TRADE_KEY_SECRET", "secret-1"}}));
}

TEST_F(TradeRunner, TradeKeysAreStoredAsTypedAndReplacedWhole) {
    keys("w1", "", "");
    keys("w1", " name ", "line1\nline2");
    // The store ignores the service name given here and uses its own; only the entry name selects
    // what is read.
    auto name = keyring_.store().read("quorvel", "cb_trade_w1_name");
    auto secret = keyring_.store().read("quorvel", "cb_trade_w1_secret");
    // Three layers: the read succeeded, the entry exists, and then the text itself, which keeps
    // its outer blanks and its line break.
    ASSERT_TRUE(name && *name);
    EXPECT_EQ(**name, " name ");
    EXPECT_EQ(**secret, "line1\nline2");
    // The wallet id becomes part of the entry name, and with 600 characters the entry is refused.
    // Only the start of the sentence is compared, since the rest is the store's own text.
    auto refused = call("save_trade_key", {{"walletId", std::string(600, 'x')}, {"keyName", "n"}, {"keySecret", "s"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.get<std::string>().rfind("Keychain entry error: ", 0), 0u) << refused.value;
}

// Asks the same parser for its complaint, so the expected sentences follow its wording instead of
// repeating it. Text that parses gives an empty string.
std::string parse_message(const std::string& text) {
    auto r = json::parse_json(text);
    return r ? std::string() : r.error();
}

// An absent value means both commands must fail with their sentences. A value holding JSON null is
// a success whose result is null, so the two must not be confused.
struct ReplyCase {
    const char* what;
    Json script;
    std::optional<Json> value;  // the result, or
    std::string runner;         // the runner's sentence and
    std::string portfolio;      // the portfolio's
};

TEST_F(TradeRunner, EveryReplyGivesItsResultOrSentenceForTheRunnerAndThePortfolio) {
    keys("w1", "n", "s");
    // The second line alone would be a valid success. The output is parsed as a whole, so the log
    // line before it makes the reply fail.
    const std::string log_first = "starting up\n{\"success\":true}";
    // The two bytes of é are numbers 200 and 201. A plain cut at 200 bytes would leave half a
    // character, so the quoted raw text must stop after the 199 letters.
    const std::string long_out = std::string(199, 'a') + "\xC3\xA9" + "tail";  // é across byte 200
    // Only a boolean true under "success" counts. The result is then "data" if present, even when
    // null, or else the whole object. The exit code decides nothing: exit 3 with success passes,
    // exit 0 with an error text fails. An error that is not a string falls back to the general
    // sentence, and a byte that is no UTF-8 comes out as the replacement character.
    const std::vector<ReplyCase> table = {
        {"nothing at all", Json::object(), {}, "CB Trade API error: no output from node",
         "Portfolio API error: no output from node"},
        {"blank lines and a message", {{"stdout", "\n \n"}, {"stderr", " trace\n"}}, {},
         "CB Trade API error:  trace\n", "Portfolio API error:  trace\n"},
        {"a log line first", {{"stdout", log_first}}, {},
         "Failed to parse response: " + parse_message("starting up\n{\"success\":true}") + " — raw: " + log_first,
         "Failed to parse portfolio response: " + parse_message("starting up\n{\"success\":true}") + " — raw: " +
             log_first},
        {"a long unparsable output", {{"stdout", long_out}}, {},
         "Failed to parse response: " + parse_message(long_out) + " — raw: " + std::string(199, 'a'),
         "Failed to parse portfolio response: " + parse_message(long_out) + " — raw: " + std::string(199, 'a')},
        {"success with data, non-zero exit", {{"stdout", R"({"success":true,"data":["x"]})"}, {"exit", 3}},
         Json::array({"x"}), "", ""},
        {"success without data", {{"stdout", " \n{\"success\":true,\"n\":2}\n "}},
         Json({{"success", true}, {"n", 2}}), "", ""},
        {"data null", {{"stdout", R"({"success":true,"data":null})"}}, Json(nullptr), "", ""},
        {"success as a string", {{"stdout", R"({"success":"true","data":1})"}}, {}, "Request failed",
         "Portfolio fetch failed"},
        {"an array", {{"stdout", "[1]"}}, {}, "Request failed", "Portfolio fetch failed"},
        {"a number", {{"stdout", "7"}}, {}, "Request failed", "Portfolio fetch failed"},
        {"failure without error", {{"stdout", R"({"success":false})"}}, {}, "Request failed",
         "Portfolio fetch failed"},
        {"an error object", {{"stdout", R"({"success":false,"error":{"m":1}})"}}, {}, "Request failed",
         "Portfolio fetch failed"},
        {"an empty error", {{"stdout", R"({"success":false,"error":""})"}, {"exit", 0}}, {}, "", ""},
        {"an error text, exit 0", {{"stdout", R"({"success":false,"error":"Insufficient funds"})"}}, {},
         "Insufficient funds", "Insufficient funds"},
        {"bytes that are no UTF-8",
         {{"stdoutHex", "7b2273756363657373223a66616c73652c226572726f72223a22ff227d"}}, {}, "\xEF\xBF\xBD",
         "\xEF\xBF\xBD"},
    };
    for (const auto& c : table) {
        // One script answers both commands, so any difference between the two results comes from
        // the sentences alone.
        backend_.script(c.script);
        auto runner = call("cb_order_history", {{"walletId", "w1"}});
        auto portfolio = call("get_trade_portfolio", {{"walletId", "w1"}});
        if (c.value) {
            EXPECT_TRUE(runner.ok) << c.what << ": " << runner.value;
            EXPECT_EQ(runner.value, *c.value) << c.what;
            EXPECT_TRUE(portfolio.ok) << c.what;
            EXPECT_EQ(portfolio.value, *c.value) << c.what;
        } else {
            EXPECT_FALSE(runner.ok) << c.what;
            EXPECT_EQ(runner.value, c.runner) << c.what;
            EXPECT_FALSE(portfolio.ok) << c.what;
            EXPECT_EQ(portfolio.value, c.portfolio) << c.what;
        }
    }
}

TEST_F(TradeRunner, MissingKeysAndUnstartableRunsGiveTheirSentencesBeforeOrWithoutAChild) {
    struct Case {
        std::string wallet;
        std::string runner;
        std::string portfolio;
    };
    // Saves both halves and then takes the secret away, which leaves a wallet with a name entry
    // only. This must be told apart from a wallet with no entries.
    keys("secretless", "n", "s");
    auto removed = keyring_.store().remove("quorvel", "cb_trade_secretless_secret");
    // Checks that the call worked and that an entry was really removed; otherwise the "secretless"
    // row would test a complete key.
    ASSERT_TRUE(removed && *removed);
    const std::string huge(600, 'w');
    const std::vector<Case> table = {
        {"nobody", "No API key stored — re-add the wallet with credentials.",
         "No API key stored for this wallet — please re-add the wallet with your credentials."},
        {"secretless", "No API key secret stored.", "No API key secret stored for this wallet."},
    };
    for (const auto& c : table) {
        EXPECT_EQ(call("cb_products", {{"walletId", c.wallet}}).value, c.runner);
        EXPECT_EQ(call("get_trade_portfolio", {{"walletId", c.wallet}}).value, c.portfolio);
    }
    for (const char* command : {"cb_products", "get_trade_portfolio"}) {
        auto r = call(command, {{"walletId", huge}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value.get<std::string>().rfind("Keychain error: ", 0), 0u) << r.value;
    }
    // Covers the six calls above: a failed key lookup has to end the command before the backend is
    // started.
    EXPECT_TRUE(backend_.runs().empty()) << "no key, no child";

    // An environment the system cannot hand to a new program.
    keys("w1", "n", "s");
    // 204800 bytes in one variable. Linux caps a single environment string at 32 pages, 131072
    // bytes with 4 KiB pages, so starting the child fails. The keys are saved first because their
    // lookup comes earlier and would otherwise give its own sentence.
    testing::ScopedEnv too_big{{"QV_TEST_OVERSIZED", std::string(200 * 1024, 'x')}};
    for (const char* command : {"cb_products", "get_trade_portfolio"}) {
        auto r = call(command, {{"walletId", "w1"}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value.get<std::string>().rfind("Node API error: ", 0), 0u) << r.value;
    }
}

// Stands outside the fixture because the fixture would install a fake backend script, and this
// test needs none to be found.
TEST(TradeRunnerScript, NoBackendScriptGivesTheLocatorsSentence) {
    testing::TempHome home;
    testing::OwnKeyring keyring;
    // Both halves are put straight into the store so that the call gets past the key lookup and
    // reaches the search for the script.
    keyring.put("cb_trade_w1_name", "n");
    keyring.put("cb_trade_w1_secret", "s");
    testing::ScopedEnv env{{"DRAVIK_DEV", std::nullopt}};
    auto r = trading::run_coinbase_trade_operation("w1", {"cb-products", "w1"});
    ASSERT_FALSE(r);
    // Only the opening is compared; the listed paths depend on where the test runs.
    EXPECT_EQ(r.error().rfind("Node API not found. Expected one of:\n  ", 0), 0u) << r.error();
}

TEST_F(TradeRunner, HungRunIsEndedWithItsTreeAtTheLimit) {
    keys("w1", "n", "s");
    // The fake hangs and also starts a process of its own, whose id it logs as "grandchild".
    backend_.script(R"({"hang":true,"tree":true})");
    // A default TradeSentences carries the runner's wording; the portfolio brings its own set.
    const trading::TradeSentences runner;
    for (const auto* sentences : {&runner, &trading::portfolio_sentences()}) {
        backend_.clear_runs();
        auto started = std::chrono::steady_clock::now();
        // Fifteen seconds keeps the test shorter than the regular limit would, though two hung
        // runs still take about half a minute.
        auto r = trading::run_trade_operation("w1", {"cb-products", "w1"}, *sentences, std::chrono::seconds(15));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), sentences->no_output_prefix + "no answer within 15 seconds");
        // Proves the run was really waited for. The 100 ms below the limit leave room for timer
        // differences.
        EXPECT_GE(took, std::chrono::milliseconds(14900));
        auto runs = backend_.runs();
        ASSERT_EQ(runs.size(), 1u);
        // The call may return shortly before the system has cleared the processes away, so both
        // ids are polled for up to five seconds. Ending only the direct child would leave the
        // grandchild running.
        EXPECT_TRUE(testing::wait_gone(runs[0]["pid"].get<std::uint32_t>(), std::chrono::seconds(5)));
        EXPECT_TRUE(testing::wait_gone(runs[0]["grandchild"].get<std::uint32_t>(), std::chrono::seconds(5)));
    }
    // The loop passes its own limit, so a changed constant would go unnoticed without this line.
    EXPECT_EQ(trading::kTradeCallLimit, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qv
