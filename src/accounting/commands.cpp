// The finance page commands: bookkeeping (acc_), bank links (plaid_) and
// personal finance (pf_). The bundle does all the work; each command forwards
// one operation, named as the command with hyphens for underscores, with one
// text per argument position. When such an operation runs as a child of its
// own its texts go through staging files, since a command line is readable by
// every local user and limited in length.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "backend/forward.hpp"

namespace qv::accounting {
namespace {

using backend::flag;
using backend::ForwardArg;
using backend::ForwardRow;
using backend::opt_flag;
using backend::opt_text;
using backend::opt_value;
using backend::opt_whole;
using backend::Route;
using backend::Shape;
using backend::text;
using backend::trailing;
using backend::value;

enum class Reply { Data, Ack };

struct Entry {
    std::string_view command;
    std::vector<ForwardArg> args;
    Reply reply = Reply::Data;
};

constexpr Reply kAck = Reply::Ack;
constexpr std::int64_t kMaxOffset = 2147483647;  // what SQLite's OFFSET takes as a plain integer

const std::vector<Entry>& entries() {
    static const std::vector<Entry> kEntries = {
        // Transactions, rules, suggestions and reports.
        // One page of the ledger when `limit` is given, with the ledger's size.
        {"acc_transactions_list",
         {opt_text("businessId"), trailing(opt_whole("offset", 0, kMaxOffset)),
          trailing(opt_whole("limit", 1, 1000))}},
        {"acc_transactions_list_external_local", {opt_text("limit")}},
        {"acc_transaction_create", {value("data"), opt_text("businessId")}},
        {"acc_transaction_upsert_external", {value("data"), opt_text("businessId")}},
        {"acc_tx_update", {text("id"), value("patch")}},
        {"acc_transaction_delete", {text("id")}, kAck},
        {"acc_rules_list", {opt_text("businessId")}},
        {"acc_rules_upsert", {value("data"), opt_text("businessId")}},
        {"acc_rules_delete", {text("id")}, kAck},
        {"acc_suggestions_list", {opt_value("opts", "{}")}},
        {"acc_suggestion_apply", {value("opts")}},
        {"acc_suggestion_dismiss", {text("merchantKey")}, kAck},
        {"acc_suggestion_ai_guess", {value("input")}},
        {"acc_pl_summary", {opt_text("from"), opt_text("to"), opt_text("businessId")}},
        {"acc_export_schedule_c", {value("opts")}},
        // Accounts, journal, invoices and demonstration data.
        {"acc_coa_list", {opt_text("businessId"), opt_flag("activeOnly", "0")}},
        {"acc_coa_create", {value("data"), opt_text("businessId")}},
        {"acc_coa_update", {text("id"), value("patch")}},
        {"acc_coa_delete", {text("id")}, kAck},
        {"acc_je_list", {opt_value("filter", "{}")}},
        {"acc_invoices_list", {opt_text("businessId")}},
        {"acc_invoice_create", {value("data"), opt_text("businessId")}},
        {"acc_invoice_status", {text("id"), text("status")}, kAck},
        {"acc_invoice_delete", {text("id")}, kAck},
        {"acc_invoice_email", {text("businessId"), value("data")}},
        {"acc_invoice_checkout", {text("businessId"), value("data")}},
        {"acc_customer_billing", {text("businessId"), opt_value("data")}},
        {"acc_reseed_demo", {opt_text("businessId")}, kAck},
        {"acc_clear_demo", {opt_text("businessId")}, kAck},
        {"acc_clear_all", {text("businessId")}, kAck},
        // Bank links.
        {"plaid_link_token_create", {opt_text("businessId", "default")}},
        {"plaid_public_token_exchange", {text("publicToken"), value("metadata"), opt_text("businessId")}},
        {"plaid_items_list", {opt_text("businessId")}},
        {"plaid_accounts_list", {opt_text("businessId"), opt_text("itemId"), opt_flag("visibleOnly")}},
        {"plaid_accounts_balances", {text("itemId")}},
        {"plaid_account_set_visibility", {text("accountId"), flag("visible")}, kAck},
        {"plaid_account_set_accounting", {text("accountId"), flag("included")}, kAck},
        {"plaid_account_set_business", {text("accountId"), text("businessId")}, kAck},
        {"plaid_sync_now", {opt_text("itemId")}},
        {"plaid_item_remove", {text("itemId")}, kAck},
        // Personal finance.
        {"pf_goals_list", {}},
        {"pf_goal_create", {value("data")}},
        {"pf_goal_update", {text("id"), value("data")}, kAck},
        {"pf_goal_delete", {text("id")}, kAck},
        {"pf_budgets_list", {}},
        {"pf_budget_create", {value("data")}},
        {"pf_budget_update", {text("id"), value("data")}, kAck},
        {"pf_budget_delete", {text("id")}, kAck},
        {"pf_monthly_snapshot", {opt_text("month")}},
        {"pf_clear_demo", {}, kAck},
    };
    return kEntries;
}

std::string operation_of(std::string_view command) {
    std::string op(command);
    for (char& c : op) {
        if (c == '_') c = '-';
    }
    return op;
}

const std::vector<ForwardRow>& rows() {
    static std::deque<std::string> operations;  // the rows' names point here
    static const std::vector<ForwardRow> kRows = [] {
        std::vector<ForwardRow> out;
        for (const Entry& e : entries()) {
            const std::string& op = operations.emplace_back(operation_of(e.command));
            const bool ack = e.reply == Reply::Ack;
            out.push_back({.command = e.command,
                           .operation = op,
                           .args = e.args,
                           .route = ack ? Route::Ack : Route::Data,
                           .shape = ack ? Shape::Null : Shape::Data,
                           .stage_one_shot = true});
        }
        return out;
    }();
    return kRows;
}

}  // namespace

void register_commands(router::CommandTable& t) { backend::register_rows(t, rows()); }

}  // namespace qv::accounting
