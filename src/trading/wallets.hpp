#pragma once
// The wallet list and the per-wallet trading limits: `wallets.json` and
// `trading-limits.json` in the data directory, and the tests an order must
// pass before anything is started for it.
//
// The page owns the wallet list and the limits it saves; the core stores what
// it is sent and answers each wallet's limits with the defaults filling every
// member that is missing or of the wrong JSON type, so a partial entry never
// lifts a limit.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::trading {

using Json = nlohmann::json;

inline constexpr std::string_view kNotAnObjectText =
    "trading-limits.json is not a JSON object; fix or remove it before saving limits";
inline constexpr std::string_view kQuoteSizeText = "quoteSize must be a number greater than 0";

Result<std::filesystem::path> trading_limits_path();

// The whole wallet list as stored: an empty array when there is no file.
Result<Json> read_wallets_file();
// Stores the value, pretty-printed with sorted members; "Wallets saved".
Result<std::string> save_wallets(const Json& wallets);

// The stored limits of every wallet; an empty object when there is no file
// or it cannot be read or parsed.
Json read_trading_limits_file();
// The default limits of a wallet that has none.
Json default_trading_limits();
// The wallet's limits: its stored entry with every defined member that is
// missing or of another JSON type taken from the defaults; the defaults when
// it has no object stored.
Json get_trading_limits(std::string_view wallet_id);
// Sets the wallet's entry to `limits`, as sent, keeping the other wallets'.
// A file that holds something other than a JSON object is refused and kept.
Result<void> save_trading_limits(std::string_view wallet_id, const Json& limits);

// The order tests, in order: the trading switch, the size, the product list.
// Reads the limits once; starts nothing and reads no credential.
Result<void> check_order(std::string_view wallet_id, std::string_view product_id,
                         std::string_view quote_size);
// The same tests against limits already read.
Result<void> check_order_against(const Json& limits, std::string_view wallet_id,
                                 std::string_view product_id, std::string_view quote_size);

}  // namespace qv::trading
