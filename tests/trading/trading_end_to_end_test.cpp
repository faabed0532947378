// Each exchange command once through the real router with the real bundle,
// against the fake exchange, which checks every request's signature against
// the key pair this test made and saved as the wallet's trade key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/credential_store.hpp"
#include "platform/process_info.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/node_fake.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Runs the exchange commands from key saving to the order through the router, with the real bundle
// talking to a local fake exchange. Node makes a key pair: the private half is saved as the
// wallet's trade key, the public half goes to the fake for checking signatures. The commands run
// as one batch whose answers are read by position, and ok_of unwraps a success or records a
// failure and gives null. Afterwards the fake's own request log shows what reached it, and a last
// call checks the sentence for a missing service address.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// Removes the wallet's two entries from the session keyring at the end.
struct KeyCleanup {
    // Both entry names are built from this id, for example "cb_trade_" + id + "_name".
    std::string wallet;
    // Runs on every way out of the test, including a failed ASSERT, which returns from the
    // function. The results are dropped because an early exit may leave nothing to remove.
    ~KeyCleanup() {
        auto store = platform::make_secret_service_store();
        for (const char* part : {"_name", "_secret"}) (void)store->remove("quorvel", "cb_trade_" + wallet + part);
    }
};

TEST(TradingEndToEnd, EveryExchangeCommandReachesTheExchangeSignedWithTheWalletsKey) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    // A P-256 pair made fresh for each run. The private key comes as SEC1 PEM and the public key
    // as SPKI PEM, both in one JSON object on standard output.
    auto pair = testing::run_program(
        {"node", "-e",
         "const c=require('node:crypto');const k=c.generateKeyPairSync('ec',{namedCurve:'prime256v1'});"
         "process.stdout.write(JSON.stringify({secret:k.privateKey.export({type:'sec1',format:'pem'}),"
         "public:k.publicKey.export({type:'spki',format:'pem'})}))"});
    ASSERT_EQ(pair.exit_code, 0) << pair.err;
    const Json keys = Json::parse(pair.out);
    // Only the public half is written to disk here, for the fake to read.
    const auto pem = testing::make_temp_dir("qv-exchange-key-") / "public.pem";
    testing::write_file(pem, keys["public"]);
    const std::string key_name = "organizations/org-1/apiKeys/key-e2e";
    testing::NodeFake exchange({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_exchange_server.js"), key_name, pem.string()},
                               "fake exchange");
    ASSERT_EQ(exchange.error(), "");
    // The first line the fake prints is its port, which is why it can run on whichever port it
    // got.
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(exchange.first_line()));
    // Has to be set before the batch below, whose commands take the exchange's address from it.
    testing::ScopedEnv env{{"QV_EXCHANGE_BASE_URL", base}};

    // These entries go into the session keyring under the program's own service name, so process
    // id and clock ticks keep the wallet id apart from real wallets and other runs.
    const std::string wallet = "qv-e2e-" + std::to_string(platform::current_pid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    KeyCleanup cleanup{wallet};
    // Order matters: key and limits must be saved before the commands that need them. With a
    // maximum of 50, the order for 25 passes and the one for 75 is refused.
    auto r = testing::invoke_all({
        {"save_trade_key", {{"walletId", wallet}, {"keyName", key_name}, {"keySecret", keys["secret"]}}},
        {"save_trading_limits",
         {{"walletId", wallet}, {"limits", {{"tradingEnabled", true}, {"maxTradeSizeUsd", 50}, {"allowedAssets", "BTC-USD"}}}}},
        {"cb_products", {{"walletId", wallet}}},
        {"cb_best_price", {{"walletId", wallet}, {"productId", "BTC-USD"}}},
        {"cb_order_history", {{"walletId", wallet}}},
        {"get_trade_portfolio", {{"walletId", wallet}}},
        {"cb_place_order",
         {{"walletId", wallet}, {"productId", "BTC-USD"}, {"side", "BUY"}, {"quoteSize", "25"}, {"orderType", "market"}}},
        {"cb_place_order",
         {{"walletId", wallet}, {"productId", "BTC-USD"}, {"side", "BUY"}, {"quoteSize", "75"}, {"orderType", "market"}}},
    });
    EXPECT_EQ(r[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(r[1], Json({{"ok", nullptr}}));
    EXPECT_EQ(ok_of(r[2]).size(), 2u);
    EXPECT_EQ(ok_of(r[3])["bid"], "63990.00");
    EXPECT_EQ(ok_of(r[4]).size(), 3u);
    EXPECT_EQ(ok_of(r[5])["accounts"].size(), 3u);
    EXPECT_EQ(ok_of(r[6])["orderId"], "o-4");
    EXPECT_EQ(r[7], Json({{"err",
                           "Order size $75 exceeds the configured limit of $50 for this wallet. "
                           "Adjust in Settings → Trading."}}));

    auto seen = testing::fetch_text(base + "/admin/requests");
    ASSERT_EQ(seen.exit_code, 0) << seen.err;
    Json requests = Json::parse(seen.out);
    // Seven requests, the terms following the five commands that reach the exchange in the order
    // sent. An eighth would mean the 75 dollar order got through.
    EXPECT_EQ(requests.size(), 1u + 1u + 2u + 2u + 1u) << "the refused order reached no exchange";
    for (const auto& q : requests) EXPECT_TRUE(q["fault"].is_null()) << q;

    // Hides the address set above for the rest of the test. The wallet's key is still stored, so
    // the address is the only thing lacking.
    testing::ScopedEnv unset{{"QV_EXCHANGE_BASE_URL", std::nullopt}};
    auto missing = testing::invoke_all({{"cb_products", {{"walletId", wallet}}}});
    EXPECT_EQ(missing[0],
              Json({{"err", "Exchange trading is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Exchange trading"}}));
}

}  // namespace
}  // namespace qv
