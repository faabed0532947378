// The wallet list, trading limits and trade keys (synchronous, on the main
// thread) and the five exchange commands, each of which runs one backend
// child with the wallet's trade key. An order passes its limit tests before
// any credential is read or process started.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/command_value.hpp"
#include "app/runtime.hpp"
#include "trading/trade_runner.hpp"
#include "trading/wallets.hpp"

namespace qv::trading {

using router::Invocation;
using router::Kind;

namespace {

// The job refers to these parameters instead of copying them, so it must be finished before
// await_blocking returns. Taking the wallet and arguments by value keeps them alive in this frame
// for that long.
Result<Json> off_loop(std::string wallet_id, std::vector<std::string> args,
                      const TradeSentences& sentences) {
    return runtime::await_blocking("Node API error: ", [&] {
        return run_trade_operation(wallet_id, args, sentences);
    });
}

// A command whose arguments after the wallet are plain texts, in order.
void add_plain(router::CommandTable& t, const char* command, const char* operation,
               std::vector<const char*> keys, const TradeSentences& sentences) {
    // The handler outlives this call, so the key list is copied into it. The sentences are held by
    // reference and must live as long as the command table; a temporary passed here would dangle.
    t.add(command, Kind::Async, [operation, keys, &sentences](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallet_id, inv.arg<std::string>("walletId"));
        // The backend's argument order is operation, wallet, then the keys as listed:
        // cb_best_price for wallet "w1" and product "P1" runs {"cb-best-price", "w1", "P1"}. The
        // wallet is copied here because it is passed on separately below.
        std::vector<std::string> args{operation, wallet_id};
        for (const char* key : keys) {
            QV_TRY_ASSIGN(auto value, inv.arg<std::string>(key));
            args.push_back(std::move(value));
        }
        return off_loop(std::move(wallet_id), std::move(args), sentences);
    });
}

// One shared default set that lasts until the program ends, as the reference held by add_plain's
// handlers requires.
const TradeSentences& runner_sentences() {
    static const TradeSentences s;
    return s;
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("save_wallets", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallets, inv.arg<Json>("wallets"));
        return router::as_value(save_wallets(wallets));
    });
    t.add("load_wallets", Kind::Sync, [](Invocation&) -> Result<Json> { return read_wallets_file(); });
    t.add("get_trading_limits", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallet_id, inv.arg<std::string>("walletId"));
        return get_trading_limits(wallet_id);
    });
    t.add("save_trading_limits", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallet_id, inv.arg<std::string>("walletId"));
        QV_TRY_ASSIGN(auto limits, inv.arg<Json>("limits"));
        return router::as_null(save_trading_limits(wallet_id, limits));
    });
    // All three texts are read before the save, so a call whose secret cannot be read stores
    // nothing.
    t.add("save_trade_key", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallet_id, inv.arg<std::string>("walletId"));
        QV_TRY_ASSIGN(auto key_name, inv.arg<std::string>("keyName"));
        QV_TRY_ASSIGN(auto key_secret, inv.arg<std::string>("keySecret"));
        return router::as_null(save_trade_key(wallet_id, key_name, key_secret));
    });
    // Reaches the credential store: off the window's loop.
    t.set_dispatch({"save_trade_key"}, router::queues::credentials());

    // An empty key list sends just the operation and the wallet.
    add_plain(t, "cb_products", "cb-products", {}, runner_sentences());
    add_plain(t, "cb_best_price", "cb-best-price", {"productId"}, runner_sentences());
    add_plain(t, "cb_order_history", "cb-order-history", {}, runner_sentences());
    // Here the backend's operation name differs from the command's by more than its dashes, and
    // failures are worded by a set of sentences of its own.
    add_plain(t, "get_trade_portfolio", "coinbase-trade-portfolio", {}, portfolio_sentences());

    t.add("cb_place_order", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wallet_id, inv.arg<std::string>("walletId"));
        QV_TRY_ASSIGN(auto product_id, inv.arg<std::string>("productId"));
        QV_TRY_ASSIGN(auto side, inv.arg<std::string>("side"));
        QV_TRY_ASSIGN(auto quote_size, inv.arg<std::string>("quoteSize"));
        QV_TRY_ASSIGN(auto order_type, inv.arg<std::string>("orderType"));
        QV_TRY_ASSIGN(auto limit_price, inv.opt<std::string>("limitPrice"));
        // QV_TRY leaves with the check's error, so this line must stay ahead of off_loop, which
        // starts the order.
        QV_TRY(check_order(wallet_id, product_id, quote_size));
        // Arguments are told apart by position, so an absent limit price still fills the last
        // place as "" and the list always has seven entries. The strings are copied, which leaves
        // wallet_id intact for the move below.
        std::vector<std::string> args{"cb-place-order", wallet_id, product_id, side,
                                      quote_size,       order_type, limit_price.value_or("")};
        return off_loop(std::move(wallet_id), std::move(args), runner_sentences());
    });
}

}  // namespace qv::trading
