// The wallet list and the trading limits through the real router in a fresh
// profile: the files as written, the defaults, the merged limits, and saves
// that are refused or fail leaving the old file as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/support/fake_reply.hpp"
#include "trading/wallets.hpp"

namespace qv {
namespace trading {
// Checks how the wallet list and the per-wallet limits are kept as JSON files in a temporary
// profile. Most tests send batches through the router and compare both the answers and the exact
// bytes on disk; one registers the commands in its own table instead. Limits are stored as sent
// and completed with defaults only when read, so file and answer differ on purpose. The later
// tests damage the file or block the folder and expect the old bytes to survive.
void register_commands(router::CommandTable&);
}
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::invoke_all;
using testing::read_file;
using testing::write_file;

// What a wallet without a usable entry gets: trading off and confirmation required. Tests copy
// this and change the members they expect to differ.
const Json kDefaults = {{"allowedAssets", "BTC-USD,ETH-USD,SOL-USD"},
                        {"maxTradeSizeUsd", 100.0},
                        {"requireConfirmation", true},
                        {"tradingEnabled", false}};

TEST(TradingFiles, WalletListIsStoredPrettyAndSortedAndReadBackAsSent) {
    testing::TempHome home;
    const fs::path wallets = home.data_dir() / "wallets.json";
    auto first = invoke_all({{"load_wallets", Json::object()}});
    EXPECT_EQ(first[0], Json({{"ok", Json::array()}}));
    EXPECT_FALSE(fs::exists(wallets)) << "reading creates nothing";

    // Mixes an object, a string and a number, with keys out of order, to show that the list is
    // stored without checking what is in it.
    Json list = Json::parse(R"([{"type":"trade","name":"Main","id":"w1","extra":{"z":1,"a":[true,null]}},"x",3])");
    auto saved = invoke_all({{"save_wallets", {{"wallets", list}}}, {"load_wallets", Json::object()}});
    EXPECT_EQ(saved[0], Json({{"ok", "Wallets saved"}}));
    EXPECT_EQ(saved[1], Json({{"ok", list}}));
    // Two-space indent, object keys sorted, array order kept and no line break at the end. A
    // change in any of these changes the file for the same data.
    EXPECT_EQ(read_file(wallets),
              "[\n  {\n    \"extra\": {\n      \"a\": [\n        true,\n        null\n      ],\n      \"z\": 1\n"
              "    },\n    \"id\": \"w1\",\n    \"name\": \"Main\",\n    \"type\": \"trade\"\n  },\n  \"x\",\n  3\n]");

    // The stored value need not even be an array: an object, a text and null must all come back as
    // they were sent.
    const std::vector<Json> others = {Json{{"b", 1}, {"a", 2}}, Json("text"), Json(nullptr)};
    std::vector<std::pair<std::string, Json>> calls;
    for (const Json& other : others) {
        calls.push_back({"save_wallets", {{"wallets", other}}});
        calls.push_back({"load_wallets", Json::object()});
    }
    auto r = invoke_all(calls);
    // Saves and loads alternate, so the load for item i is answer 2i + 1; the third one is at
    // index 5 of 6.
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(r[2 * i + 1], Json({{"ok", others[i]}}));
    // Each save replaces the whole file, so only the last value, the literal null, remains.
    EXPECT_EQ(read_file(wallets), "null");

    write_file(wallets, "[1,");
    auto broken = invoke_all({{"load_wallets", Json::object()}});
    ASSERT_TRUE(broken[0].contains("err"));
    EXPECT_EQ(broken[0]["err"].get<std::string>().rfind("Failed to parse wallets: ", 0), 0u) << broken[0];
    // A load that cannot parse the file reports it and leaves the bytes for the user to recover.
    EXPECT_EQ(read_file(wallets), "[1,");
}

TEST(TradingFiles, LimitsHaveDefaultsAndEveryStoredEntryIsMergedWithThem) {
    testing::TempHome home;
    const fs::path limits = home.data_dir() / "trading-limits.json";
    // Compares the printed text because JSON comparison treats 100 and 100.0 as equal; only the
    // raw output shows the form of the number.
    auto raw = testing::run_program({QV_INVOKE, "get_trading_limits", R"({"walletId":"w1"})"});
    EXPECT_EQ(raw.out,
              R"({"ok":{"allowedAssets":"BTC-USD,ETH-USD,SOL-USD","maxTradeSizeUsd":100.0,"requireConfirmation":true,"tradingEnabled":false}})"
              "\n");

    // Each save is followed by a read in the same batch. The entries are a partial one, one with
    // wrong types and an unknown member, and null; W1 is read without ever being saved.
    auto r = invoke_all({
        {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"tradingEnabled", true}}}}},
        {"get_trading_limits", {{"walletId", "w1"}}},
        {"get_trading_limits", {{"walletId", "W1"}}},
        {"save_trading_limits",
         {{"walletId", "w2"},
          {"limits", {{"tradingEnabled", "true"}, {"maxTradeSizeUsd", "500"}, {"allowedAssets", Json::array({"BTC-USD"})},
                      {"requireConfirmation", false}, {"note", "mine"}}}}},
        {"get_trading_limits", {{"walletId", "w2"}}},
        {"save_trading_limits", {{"walletId", "w3"}, {"limits", nullptr}}},
        {"get_trading_limits", {{"walletId", "w3"}}},
    });
    EXPECT_EQ(r[0], Json({{"ok", nullptr}}));
    Json merged = kDefaults;
    merged["tradingEnabled"] = true;
    EXPECT_EQ(r[1], Json({{"ok", merged}})) << "a partial entry does not lift the asset list";
    EXPECT_EQ(r[2], Json({{"ok", kDefaults}})) << "ids differing in case are different wallets";
    // For w2 the switch as "true", the maximum as "500" and the asset list as an array have the
    // wrong type and give way to defaults. The boolean false is kept, and so is the unknown
    // "note".
    Json typed = kDefaults;
    typed["requireConfirmation"] = false;
    typed["note"] = "mine";
    EXPECT_EQ(r[4], Json({{"ok", typed}})) << "members of the wrong type take the default";
    EXPECT_EQ(r[6], Json({{"ok", kDefaults}}));
    // The file holds what was sent, "500" as a string included, and no defaults. Filling in
    // happens on reading, so stored entries are not frozen to today's defaults.
    EXPECT_EQ(read_file(limits),
              "{\n  \"w1\": {\n    \"tradingEnabled\": true\n  },\n  \"w2\": {\n    \"allowedAssets\": [\n"
              "      \"BTC-USD\"\n    ],\n    \"maxTradeSizeUsd\": \"500\",\n    \"note\": \"mine\",\n"
              "    \"requireConfirmation\": false,\n    \"tradingEnabled\": \"true\"\n  },\n  \"w3\": null\n}");

    auto again = invoke_all({{"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"maxTradeSizeUsd", 5}}}}},
                             {"get_trading_limits", {{"walletId", "w1"}}}});
    // The earlier tradingEnabled true is gone, since the new entry names only the maximum. The
    // answer is back to trading off with a maximum of 5.
    Json replaced = kDefaults;
    replaced["maxTradeSizeUsd"] = 5;
    EXPECT_EQ(again[1], Json({{"ok", replaced}})) << "saving again replaces the entry whole";
    EXPECT_NE(read_file(limits).find("\"w2\""), std::string::npos) << "other wallets are kept";
}

TEST(TradingFiles, LimitsFileThatIsNoObjectIsKeptAndTheSaveRefused) {
    testing::TempHome home;
    router::CommandTable table;
    trading::register_commands(table);
    // Gives in-process replies the same "ok" or "err" shape as the router's answers, so the
    // expectations read alike.
    auto call = [&](const std::string& name, Json args) {
        auto r = testing::call_command(table, name, std::move(args));
        return r.ok ? Json({{"ok", r.value}}) : Json({{"err", r.value}});
    };
    const fs::path limits = home.data_dir() / "trading-limits.json";
    fs::create_directories(home.data_dir());
    // An array, an object cut off in the middle, a string and null: saving into any of them would
    // lose what is there, so the save has to be refused.
    for (const std::string text : {"[1, 2]", "{\"w1\": {\"tradingEnabled\": tru", "\"text\"", "null"}) {
        write_file(limits, text);
        EXPECT_EQ(call("save_trading_limits", {{"walletId", "w9"}, {"limits", {{"tradingEnabled", true}}}}),
                  Json({{"err", std::string(trading::kNotAnObjectText)}}))
            << text;
        // Reading does not fail on such a file but falls back to the defaults. Even the cut-off
        // text that begins to switch w1 on leaves trading off.
        EXPECT_EQ(call("get_trading_limits", {{"walletId", "w1"}}), Json({{"ok", kDefaults}})) << text;
        EXPECT_EQ(read_file(limits), text);
    }
    // A blank file holds nothing to keep.
    write_file(limits, " \n");
    EXPECT_EQ(call("save_trading_limits", {{"walletId", "w9"}, {"limits", 1}}), Json({{"ok", nullptr}}));
    // The entry 1 is no object either, yet it is stored as sent; only the file as a whole must be
    // one.
    EXPECT_EQ(read_file(limits), "{\n  \"w9\": 1\n}");
}

// An immutable data directory makes every new file there fail, even for root.
class ImmutableDir {
  public:
    // Setting the flag needs privilege and a file system that knows it. ok_ becomes true only if
    // the tool reports success, and the test must ask before relying on it.
    explicit ImmutableDir(fs::path dir) : dir_(std::move(dir)) {
        ok_ = testing::run_program({"chattr", "+i", dir_.string()}).exit_code == 0;
    }
    // The flag has to come off again, or the temporary profile could not be deleted. Nothing is
    // undone if it was never set.
    ~ImmutableDir() {
        if (ok_) testing::run_program({"chattr", "-i", dir_.string()});
    }
    bool ok() const { return ok_; }

  private:
    fs::path dir_;
    bool ok_ = false;
};

TEST(TradingFiles, FailedWritesLeaveTheOldFilesWhole) {
    testing::TempHome home;
    auto first = invoke_all({
        {"save_wallets", {{"wallets", Json::array({{{"id", "w1"}}})}}},
        {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"tradingEnabled", true}}}}},
    });
    ASSERT_EQ(first[0], Json({{"ok", "Wallets saved"}}));
    // Taken before the folder is frozen, as the bytes both files must still have afterwards.
    const std::string wallets = read_file(home.data_dir() / "wallets.json");
    const std::string limits = read_file(home.data_dir() / "trading-limits.json");
    {
        // The flag stops files from being created, renamed or removed in the folder, while the
        // contents of existing files could still be rewritten. A save that wrote in place would
        // therefore succeed and fail this test. The block ends the freeze before the folder is
        // listed.
        ImmutableDir frozen(home.data_dir());
        if (!frozen.ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
        auto r = invoke_all({
            {"save_wallets", {{"wallets", Json::array()}}},
            {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"tradingEnabled", false}}}}},
        });
        ASSERT_TRUE(r[0].contains("err")) << r[0];
        EXPECT_EQ(r[0]["err"].get<std::string>().rfind("Failed to write wallets: ", 0), 0u) << r[0];
        ASSERT_TRUE(r[1].contains("err")) << r[1];
        EXPECT_EQ(read_file(home.data_dir() / "wallets.json"), wallets);
        EXPECT_EQ(read_file(home.data_dir() / "trading-limits.json"), limits);
    }
    std::vector<std::string> left;
    // Looks for leftovers by the ".tmp" in their names, after both failed saves.
    for (const auto& e : fs::directory_iterator(home.data_dir()))
        if (e.path().filename().string().find(".tmp") != std::string::npos) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary file stays";
}

}  // namespace
}  // namespace qv
