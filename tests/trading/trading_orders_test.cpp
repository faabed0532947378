// The order tests: the trading switch, the size and the product list, in that
// order, each refusal starting no process and reading no credential.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/support/fake_reply.hpp"
#include "trading/wallets.hpp"
#include "trading_fixtures.hpp"

namespace qv {
namespace trading {
// Checks the rules an order must pass before anything is started. One table of cases gives the
// wallet's stored limits, the order and the expected refusal; each case is written to the limits
// file and put to the check directly, and refused ones also go through the command. A counting
// keyring and a recording backend show that refusals touch neither. Passing orders are then sent
// for real to the fake, to see that their texts arrive as typed.
void register_commands(router::CommandTable&);
}
namespace {

using Json = nlohmann::json;

const std::string kDisabled = "Trading is disabled for wallet 'w1'. Enable it in Settings → Trading.";
// Taken from the program's own constant, so a changed wording there does not break the cases that
// expect it.
const std::string kSize(trading::kQuoteSizeText);
const std::string kNoAssets = "No assets are allowed for wallet 'w1'. Update in Settings → Trading.";

// Takes the amounts as they are displayed, which may differ from what was typed: "+150" is shown
// as 150 and "1e3" as 1000.
std::string over(const char* size, const char* max) {
    return std::string("Order size $") + size + " exceeds the configured limit of $" + max +
           " for this wallet. Adjust in Settings → Trading.";
}
// Quotes the typed text itself, since such a size has no amount to show.
std::string not_finite(const char* size) {
    return std::string("quoteSize \"") + size + "\" is not a finite number";
}
// The list appears with its outer blanks trimmed and the inner ones kept: "  BTC-USD ,  ETH-USD  "
// is shown as "BTC-USD ,  ETH-USD".
std::string not_allowed(const char* product, const char* list) {
    return std::string("Asset '") + product + "' is not in the allowed list (" + list +
           ") for this wallet. Update in Settings → Trading.";
}

// One order for wallet w1 against one stored entry. The size stays text because its exact form is
// part of what is tested.
struct OrderCase {
    Json stored;  // the wallet's entry; null: none stored
    std::string product;
    std::string size;
    std::optional<std::string> refusal;  // none: the order passes
};

// Switches trading on and leaves the maximum of 100 and the three default products in force.
const Json kOn = {{"tradingEnabled", true}};
// Changes a single limit on a copy of kOn, so a case's outcome depends on that limit alone.
Json on_with(const char* key, Json value) {
    Json j = kOn;
    j[key] = std::move(value);
    return j;
}

// Rows that break several rules fix the order of the tests: DOGE-USD with "abc" gives the switch
// sentence when trading is off and the size sentence when it is on. An amount equal to the maximum
// passes, and 100.0000001 does not. "1e999" is too large for a double and counts as not finite,
// while "1e999x" has trailing text and is no number. Products match exactly, case and blanks
// included, though blanks around list items are ignored. An array as list is the wrong type and
// means the default list, not an empty one.
const std::vector<OrderCase>& cases() {
    static const std::vector<OrderCase> k = {
        // The switch, tested before everything else.
        {nullptr, "BTC-USD", "5", kDisabled},
        {{{"tradingEnabled", "true"}}, "BTC-USD", "5", kDisabled},
        {{{"tradingEnabled", false}}, "DOGE-USD", "abc", kDisabled},
        // Size forms against the default maximum of 100.
        {kOn, "BTC-USD", "100", std::nullopt},
        {kOn, "BTC-USD", "25.5", std::nullopt},
        {kOn, "BTC-USD", "+25", std::nullopt},
        {kOn, "BTC-USD", ".5", std::nullopt},
        {kOn, "BTC-USD", "1e1", std::nullopt},
        // The amounts as they are, never rounded into a pass.
        {kOn, "BTC-USD", "100.5", over("100.5", "100")},
        {kOn, "BTC-USD", "100.004", over("100.004", "100")},
        {kOn, "BTC-USD", "100.0000001", over("100.0000001", "100")},
        {kOn, "BTC-USD", "+150", over("150", "100")},
        {kOn, "BTC-USD", "1e3", over("1000", "100")},
        {kOn, "BTC-USD", "abc", kSize},
        {kOn, "BTC-USD", " 50", kSize},
        {kOn, "BTC-USD", "50 ", kSize},
        {kOn, "BTC-USD", "1,000", kSize},
        {kOn, "BTC-USD", "$5", kSize},
        {kOn, "BTC-USD", "NaN", not_finite("NaN")},
        {kOn, "BTC-USD", "inf", not_finite("inf")},
        {kOn, "BTC-USD", "-inf", not_finite("-inf")},
        {kOn, "BTC-USD", "infinity", not_finite("infinity")},
        {kOn, "BTC-USD", "1e999", not_finite("1e999")},
        {kOn, "BTC-USD", "-1e999", not_finite("-1e999")},
        {kOn, "BTC-USD", "1e999x", kSize},
        // Too small for a double: it rounds to zero.
        {kOn, "BTC-USD", "1e-999", kSize},
        {kOn, "BTC-USD", "0.1e-400", kSize},
        {kOn, "BTC-USD", "0", kSize},
        {kOn, "BTC-USD", "-0", kSize},
        {kOn, "BTC-USD", "-5", kSize},
        {kOn, "BTC-USD", "", kSize},
        {kOn, "DOGE-USD", "abc", kSize},
        // Limit amounts.
        {on_with("maxTradeSizeUsd", 500), "BTC-USD", "150", std::nullopt},
        {on_with("maxTradeSizeUsd", 0.5), "BTC-USD", "0.5", std::nullopt},
        {on_with("maxTradeSizeUsd", 0.5), "BTC-USD", "0.51", over("0.51", "0.5")},
        {on_with("maxTradeSizeUsd", "500"), "BTC-USD", "150", over("150", "100")},
        {on_with("maxTradeSizeUsd", 1234.5), "BTC-USD", "2000", over("2000", "1234.5")},
        {on_with("maxTradeSizeUsd", 1e20), "BTC-USD", "1e21",
         over("1000000000000000000000", "100000000000000000000")},
        // Asset lists.
        {on_with("allowedAssets", "BTC-USD, ETH-USD"), "ETH-USD", "5", std::nullopt},
        {on_with("allowedAssets", "BTC-USD, ETH-USD"), "eth-usd", "5",
         not_allowed("eth-usd", "BTC-USD, ETH-USD")},
        {on_with("allowedAssets", "BTC-USD, ETH-USD"), " ETH-USD", "5",
         not_allowed(" ETH-USD", "BTC-USD, ETH-USD")},
        {on_with("allowedAssets", "  BTC-USD ,  ETH-USD  "), "SOL-USD", "5",
         not_allowed("SOL-USD", "BTC-USD ,  ETH-USD")},
        {on_with("allowedAssets", ""), "BTC-USD", "5", kNoAssets},
        {on_with("allowedAssets", "   "), "BTC-USD", "5", kNoAssets},
        {on_with("allowedAssets", " , ,"), "BTC-USD", "5", kNoAssets},
        {on_with("allowedAssets", Json::array()), "SOL-USD", "5", std::nullopt},
        {on_with("allowedAssets", Json::array()), "DOGE-USD", "5",
         not_allowed("DOGE-USD", "BTC-USD,ETH-USD,SOL-USD")},
        {kOn, "DOGE-USD", "5", not_allowed("DOGE-USD", "BTC-USD,ETH-USD,SOL-USD")},
    };
    return k;
}

class TradingOrders : public ::testing::Test {
  protected:
    TradingOrders() { trading::register_commands(table_); }

    // Writes the file directly and whole, so nothing of the previous case remains. A null entry
    // gives an empty object, which means w1 has no limits stored.
    void store_limits(const Json& entry) {
        Json file = Json::object();
        if (!entry.is_null()) file["w1"] = entry;
        testing::write_file(home_.data_dir() / "trading-limits.json", file.dump());
    }
    // A discarded JSON value stands for leaving limitPrice out altogether; null is sent as a real
    // null. The two are different inputs for the command.
    testing::CommandReply order(const std::string& product, const std::string& size, Json limit_price) {
        Json args = {{"walletId", "w1"}, {"productId", product}, {"side", "BUY"}, {"quoteSize", size},
                     {"orderType", "market"}};
        if (!limit_price.is_discarded()) args["limitPrice"] = limit_price;
        return testing::call_command(table_, "cb_place_order", args);
    }

    testing::TempHome home_;
    router::CommandTable table_;
};

TEST_F(TradingOrders, EachTestRefusesBeforeAnyProcessOrCredential) {
    std::filesystem::create_directories(home_.data_dir());
    // Both are set up before the loop and stay for all cases, so the checks after it cover every
    // refused order together.
    testing::OwnKeyring keyring;
    testing::FakeTradeBackend backend;
    for (const auto& c : cases()) {
        store_limits(c.stored);
        // The check is asked directly first, which separates a wrong rule from a wrong hand-over
        // in the command.
        auto direct = trading::check_order("w1", c.product, c.size);
        const std::string label = c.stored.dump() + " " + c.product + " '" + c.size + "'";
        if (c.refusal) {
            ASSERT_FALSE(direct) << label;
            EXPECT_EQ(direct.error(), *c.refusal) << label;
            auto reply = order(c.product, c.size, Json(Json::value_t::discarded));
            EXPECT_FALSE(reply.ok) << label;
            EXPECT_EQ(reply.value, *c.refusal) << label;
        } else {
            // Passing orders stop at the direct check. Sent through the command, they would go on
            // to the key lookup and the backend and spoil the two totals below.
            EXPECT_TRUE(direct) << label << ": " << (direct ? "" : direct.error());
        }
    }
    EXPECT_TRUE(backend.runs().empty()) << "a refused order starts nothing";
    // Counts each read of the store, found or not, so even a lookup with no result would show.
    EXPECT_EQ(keyring.store().reads.load(), 0) << "a refused order reads no credential";
}

TEST_F(TradingOrders, PassingOrderHandsItsTextsOnUnchangedWithSevenArguments) {
    std::filesystem::create_directories(home_.data_dir());
    testing::OwnKeyring keyring;
    keyring.put("cb_trade_w1_name", "key-1");
    keyring.put("cb_trade_w1_secret", "secret-1");
    testing::FakeTradeBackend backend;
    backend.script(R"({"stdout":"{\"success\":true,\"data\":{\"orderId\":\"o-1\"}}"})");
    // The maximum of 50 lets all three orders pass, the last one being exactly 50.
    store_limits(on_with("maxTradeSizeUsd", 50));
    // The three orders differ in their limit price: left out, null, and a text.
    auto absent = order("BTC-USD", "25.50", Json(Json::value_t::discarded));
    EXPECT_TRUE(absent.ok) << absent.value;
    EXPECT_EQ(absent.value, Json({{"orderId", "o-1"}}));
    // "+1e1" is judged as 10 but must be handed on as typed.
    auto null_price = order("ETH-USD", "+1e1", nullptr);
    EXPECT_TRUE(null_price.ok) << null_price.value;
    auto priced = order("SOL-USD", "50", "101.5");
    EXPECT_TRUE(priced.ok) << priced.value;
    auto runs = backend.runs();
    ASSERT_EQ(runs.size(), 3u);
    using V = std::vector<std::string>;
    // A price that is absent or null still takes the seventh place as an empty argument, so the
    // backend can rely on positions. "25.50" keeps its last zero, which a trip through a number
    // would lose.
    EXPECT_EQ(runs[0]["argv"].get<V>(), (V{"cb-place-order", "w1", "BTC-USD", "BUY", "25.50", "market", ""}));
    EXPECT_EQ(runs[1]["argv"].get<V>(), (V{"cb-place-order", "w1", "ETH-USD", "BUY", "+1e1", "market", ""}));
    EXPECT_EQ(runs[2]["argv"].get<V>(), (V{"cb-place-order", "w1", "SOL-USD", "BUY", "50", "market", "101.5"}));
}

TEST_F(TradingOrders, OrderArgumentsOfTheWrongTypeAreRefusedByTheCommandLayer) {
    testing::FakeTradeBackend backend;
    // The size is the JSON number 5 here, where the command expects a text.
    auto r = testing::call_command(table_, "cb_place_order",
                                   {{"walletId", "w1"}, {"productId", "BTC-USD"}, {"side", "BUY"},
                                    {"quoteSize", 5}, {"orderType", "market"}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(backend.runs().empty());
}

}  // namespace
}  // namespace qv
