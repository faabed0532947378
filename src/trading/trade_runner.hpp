#pragma once
// Exchange trading in the backend bundle: one child of the Node.js runtime
// per request, with the asked wallet's trade key in its environment, and its
// reply turned into a result.
//
// A wallet's trade key is two credential-store entries, "cb_trade_<id>_name"
// and "cb_trade_<id>_secret", under the service "quorvel". The key reaches the
// child only through its environment, never a command line, log or reply.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::trading {

using Json = nlohmann::json;

// How long one exchange call may take before its process tree is ended.
inline constexpr std::chrono::seconds kTradeCallLimit{60};

std::string trade_key_name_entry(std::string_view wallet_id);
std::string trade_key_secret_entry(std::string_view wallet_id);

// Stores both entries, replacing what they held; nothing is undone when the
// second fails.
Result<void> save_trade_key(std::string_view wallet_id, std::string_view key_name,
                            std::string_view key_secret);

// The sentences a caller gives its failures; the runner's own by default.
struct TradeSentences {
    std::string no_key_name = "No API key stored — re-add the wallet with credentials.";
    std::string no_key_secret = "No API key secret stored.";
    std::string no_output_prefix = "CB Trade API error: ";
    std::string parse_prefix = "Failed to parse response: ";
    std::string failed = "Request failed";
};
const TradeSentences& portfolio_sentences();

// Runs `args` (the operation first) for the wallet and answers the reply's
// `data`, or the whole reply when it has none. Blocks until the child has
// ended, at most `limit`.
Result<Json> run_trade_operation(std::string_view wallet_id, const std::vector<std::string>& args,
                                 const TradeSentences& sentences,
                                 std::chrono::milliseconds limit = kTradeCallLimit);

inline Result<Json> run_coinbase_trade_operation(std::string_view wallet_id,
                                                 const std::vector<std::string>& args) {
    return run_trade_operation(wallet_id, args, TradeSentences{});
}

// The text a reply gives once its child's output is in; for tests.
Result<Json> read_trade_reply(std::string_view out, std::string_view err_text,
                              const TradeSentences& sentences);

}  // namespace qv::trading
