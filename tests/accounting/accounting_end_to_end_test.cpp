// Every bookkeeping command once through the real router with the real
// bundle: the books kept in cents, entries that balance, and the outside
// services answering which setting they need while it is unset.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/credentials.hpp"
#include "settings/skill_credentials.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/node_fake.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

std::string id_of_code(const Json& chart, const std::string& code) {
    for (const auto& a : chart) {
        if (a["code"] == code) return a["id"];
    }
    ADD_FAILURE() << "no account " << code;
    return "";
}

TEST(AccountingEndToEnd, EveryBookkeepingCommandKeepsItsRecordsInTheBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::ScopedEnv env{{"QV_SMTP_URL", ""}, {"QV_PAYMENTS_BASE_URL", ""}};

    auto first = testing::invoke_all({
        {"acc_coa_list", Json::object()},
        {"acc_coa_create", {{"data", {{"code", "6000"}, {"name", "Rent"}, {"type", "expense"}}}}},
        {"acc_reseed_demo", Json::object()},
    });
    const Json chart = ok_of(first[0]);
    ASSERT_EQ(chart.size(), 14u);
    const std::string rent = ok_of(first[1])["id"];
    EXPECT_EQ(first[2], Json({{"ok", nullptr}}));
    EXPECT_EQ(ok_of(testing::invoke_all({{"pf_goals_list", Json::object()}})[0]).size(), 2u);
    const std::string meals = id_of_code(chart, "5400");

    auto second = testing::invoke_all({
        {"acc_rules_upsert", {{"data", {{"match", "landlord"}, {"categoryAccountId", rent}}}}},
        {"acc_transaction_create",
         {{"data", {{"date", "2026-02-01"}, {"description", "Landlord Ltd"}, {"amount", "-700.10"}}}}},
        {"acc_transaction_upsert_external",
         {{"data", {{"externalId", "x1"}, {"date", "2026-02-02"}, {"description", "Tea Room 4"}, {"amount", -0.1}}}}},
        {"acc_transaction_upsert_external",
         {{"data", {{"externalId", "x1"}, {"date", "2026-02-02"}, {"description", "Tea Room 4"}, {"amount", -0.2}}}}},
        {"acc_transactions_list", Json::object()},
        {"acc_transactions_list_external_local", {{"limit", "10"}}},
        {"acc_rules_list", Json::object()},
        {"acc_suggestions_list", Json::object()},
        {"acc_suggestion_dismiss", {{"merchantKey", "coffee corner"}}},
        {"acc_suggestion_apply", {{"opts", {{"merchantKey", "tea room"}, {"categoryAccountId", meals}}}}},
        {"acc_pl_summary", {{"from", "2026-02-01"}, {"to", "2026-02-28"}}},
        {"acc_je_list", {{"filter", {{"accountId", rent}}}}},
        {"acc_export_schedule_c", {{"opts", {{"year", 2026}}}}},
        {"acc_suggestion_ai_guess", {{"input", {{"description", ""}}}}},
    });
    const Json rule = ok_of(second[0]);
    const Json landlord = ok_of(second[1]);
    EXPECT_EQ(landlord["categoryAccountId"], rent) << "the rule applied on create";
    EXPECT_EQ(landlord["amount"], "-700.10");
    const std::string tea = ok_of(second[2])["id"];
    EXPECT_EQ(ok_of(second[3])["id"], tea) << "one transaction per external id";
    EXPECT_EQ(ok_of(second[4]).size(), 5u + 2u);
    EXPECT_EQ(ok_of(second[5]).size(), 1u);
    EXPECT_EQ(ok_of(second[6]).size(), 1u);
    bool tea_suggested = false;
    for (const auto& s : ok_of(second[7])) tea_suggested = tea_suggested || s["merchantKey"] == "tea room";
    EXPECT_TRUE(tea_suggested);
    EXPECT_EQ(second[8], Json({{"ok", nullptr}}));
    EXPECT_EQ(ok_of(second[9])["updated"], 1);
    const Json pl = ok_of(second[10]);
    EXPECT_EQ(pl["expenses"], "700.30") << pl;
    const Json entries = ok_of(second[11]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["lines"].size(), 2u);
    EXPECT_NE(ok_of(second[12])["csv"].get<std::string>().find("total,Total expenses,"), std::string::npos);
    EXPECT_EQ(second[13], Json({{"err", "The guess needs a description"}}));

    Json line = {{"description", "Work"}, {"quantity", 2}, {"unitPrice", "10.05"}};
    Json invoice_data = {{"customerName", "Acme"}, {"customerEmail", "ap@acme.example"}, {"lines", Json::array({line})}};
    auto third = testing::invoke_all({
        {"acc_invoice_create", {{"data", invoice_data}}},
        {"acc_invoices_list", Json::object()},
    });
    const Json invoice = ok_of(third[0]);
    EXPECT_EQ(invoice["total"], "20.10");
    EXPECT_EQ(ok_of(third[1]).size(), 2u) << "the demonstration invoice and this one";
    const std::string inv = invoice["id"];

    auto fourth = testing::invoke_all({
        {"acc_invoice_email", {{"businessId", ""}, {"data", {{"invoiceId", inv}}}}},
        {"acc_invoice_checkout", {{"businessId", ""}, {"data", {{"invoiceId", inv}}}}},
        {"acc_customer_billing",
         {{"businessId", ""}, {"data", {{"customerEmail", "ap@acme.example"}}}}},
        {"acc_invoice_status", {{"id", inv}, {"status", "paid"}}},
        {"acc_invoice_status", {{"id", inv}, {"status", "late"}}},
        {"acc_tx_update", {{"id", tea}, {"patch", {{"amount", "-0.25"}}}}},
        {"acc_coa_update", {{"id", rent}, {"patch", {{"name", "Office rent"}}}}},
        {"acc_coa_delete", {{"id", rent}}},
        {"acc_rules_delete", {{"id", rule["id"]}}},
        {"acc_transaction_delete", {{"id", landlord["id"]}}},
        {"acc_coa_delete", {{"id", rent}}},
        {"acc_invoice_delete", {{"id", inv}}},
        {"acc_clear_demo", Json::object()},
        {"acc_transactions_list", Json::object()},
        {"acc_clear_all", {{"businessId", ""}}},
        {"acc_transactions_list", Json::object()},
        {"pf_goals_list", Json::object()},
        {"pf_budgets_list", Json::object()},
    });
    EXPECT_EQ(fourth[3], Json({{"ok", nullptr}}));
    EXPECT_EQ(fourth[4], Json({{"err", "Unknown invoice status: late (draft, sent, paid or void)"}}));
    EXPECT_EQ(fourth[0], Json({{"err", "Invoice e-mail is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Invoice e-mail"}}));
    EXPECT_EQ(fourth[1], Json({{"err", "Checkout is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Checkout"}}));
    EXPECT_EQ(fourth[2],
              Json({{"err", "Customer billing is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Checkout"}}));
    EXPECT_EQ(ok_of(fourth[5])["amount"], "-0.25");
    EXPECT_EQ(ok_of(fourth[6])["name"], "Office rent");
    EXPECT_EQ(fourth[7], Json({{"err", "The account 6000 has postings and cannot be deleted"}}));
    for (int i : {8, 9, 10, 11, 12, 14}) EXPECT_EQ(fourth[i], Json({{"ok", nullptr}})) << i;
    const Json left = ok_of(fourth[13]);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], tea);
    EXPECT_EQ(ok_of(fourth[15]), Json::array());
    // The demonstration goals and budgets of the reseed went with the rest.
    EXPECT_EQ(ok_of(fourth[16]), Json::array());
    EXPECT_EQ(ok_of(fourth[17]), Json::array());
}

TEST(AccountingEndToEnd, TheLedgerIsAskedPageByPageWithItsTotal) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    std::vector<std::pair<std::string, Json>> calls;
    for (const char* date :
         {"2026-01-02", "2026-01-02", "2026-03-01", "2025-11-30", "2026-01-02"}) {
        calls.push_back(
            {"acc_transaction_create",
             {{"data", {{"date", date}, {"description", "Row"}, {"amount", "-1.00"}}}}});
    }
    calls.push_back(
        {"acc_transaction_create",
         {{"data", {{"date", "2026-01-02"}, {"description", "Elsewhere"}, {"amount", "1.00"}}},
          {"businessId", "other"}}});
    calls.push_back({"acc_transactions_list", Json::object()});
    calls.push_back({"acc_transactions_list", {{"limit", 2}}});
    calls.push_back({"acc_transactions_list", {{"offset", 2}, {"limit", 2}}});
    calls.push_back({"acc_transactions_list", {{"offset", 4}, {"limit", 2}}});
    calls.push_back(
        {"acc_transactions_list", {{"businessId", "other"}, {"offset", 0}, {"limit", 10}}});
    calls.push_back({"acc_transactions_list", {{"limit", 0}}});
    auto out = testing::invoke_all(calls);
    ASSERT_EQ(out.size(), 12u);
    const Json whole = ok_of(out[6]);
    ASSERT_TRUE(whole.is_array());
    ASSERT_EQ(whole.size(), 5u);
    Json paged = Json::array();
    for (int i : {7, 8, 9}) {
        const Json page = ok_of(out[i]);
        EXPECT_EQ(page["total"], 5) << i;
        for (const auto& row : page["items"]) paged.push_back(row);
    }
    EXPECT_EQ(paged, whole) << "the pages are the whole ledger in its order";
    const Json other = ok_of(out[10]);
    EXPECT_EQ(other["total"], 1);
    EXPECT_EQ(other["items"][0]["description"], "Elsewhere");
    EXPECT_EQ(out[11], Json({{"err", "The limit must be a whole number from 1 to 1000: 0"}}));
}

// The payment service's key saved through save_skill_cred reaches the bundle
// through the credential server: unsaved, both commands name it; saved, both
// reach the fake service with it and answer its session.
TEST(AccountingEndToEnd, CheckoutAndBillingUseTheKeySavedThroughSaveSkillCred) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::NodeFake payments({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_payments_server.js")},
                               "fake payment service");
    ASSERT_EQ(payments.error(), "");
    const std::string base = payments.base_url();
    testing::ScopedEnv env{{"QV_PAYMENTS_BASE_URL", base}};

    Json line = {{"description", "Work"}, {"quantity", 1}, {"unitPrice", "40.00"}};
    auto made = testing::invoke_all({{"acc_invoice_create",
                                      {{"data",
                                        {{"customerName", "Acme"},
                                         {"customerEmail", "ap@acme.example"},
                                         {"lines", Json::array({line})}}}}}});
    const std::string inv = ok_of(made[0])["id"];
    const Json checkout = {{"businessId", ""},
                           {"data", {{"invoiceId", inv}, {"successUrl", "https://me/ok"}}}};
    const Json billing = {{"businessId", ""}, {"data", {{"customerEmail", "ap@acme.example"}}}};

    auto out = testing::invoke_all({
        {"acc_invoice_checkout", checkout},
        {"acc_customer_billing", billing},
        {"save_skill_cred", {{"key", "payments_api_key"}, {"value", "pk_live_1"}}},
        {"save_skill_cred", {{"key", "PAYMENTS_API_KEY"}, {"value", "pk_live_1"}}},
        {"acc_invoice_checkout", checkout},
        {"acc_customer_billing", billing},
    });
    ASSERT_EQ(out.size(), 6u);
    const std::string where =
        " needs its API key to be set; store it in Settings → Connected services → Checkout";
    EXPECT_EQ(out[0], Json({{"err", "Checkout" + where}}));
    EXPECT_EQ(out[1], Json({{"err", "Customer billing" + where}}));
    EXPECT_EQ(out[2], Json({{"err", std::string(settings::kCredentialNameText)}}));
    EXPECT_EQ(out[3], Json({{"ok", nullptr}}));
    const Json session = ok_of(out[4]);
    const Json portal = ok_of(out[5]);
    ASSERT_TRUE(session.is_object() && portal.is_object()) << out[4] << out[5];
    EXPECT_EQ(session.value("invoiceId", ""), inv);
    EXPECT_EQ(session.value("sessionId", ""), "cs_1");
    EXPECT_EQ(session.value("url", ""), base + "/pay/cs_1");
    EXPECT_EQ(portal.value("url", ""), base + "/billing/bs_2");
    for (const auto& a : out) EXPECT_EQ(a.dump().find("pk_live_1"), std::string::npos);

    auto seen = testing::fetch_text(base + "/admin/requests");
    ASSERT_EQ(seen.exit_code, 0) << seen.err;
    const Json requests = Json::parse(seen.out);
    ASSERT_EQ(requests.size(), 2u) << "nothing was sent without the key";
    EXPECT_EQ(requests[0]["path"], "/checkout-sessions");
    EXPECT_EQ(requests[0]["body"]["amount"], "40.00");
    EXPECT_EQ(requests[1]["path"], "/billing-sessions");
    for (const auto& r : requests) EXPECT_EQ(r["authorization"], "Bearer pk_live_1");
}

// Every bank-link and personal-finance command once, with the fake provider;
// the access token kept in the Secret Service of the test's private session,
// never in the store's files.
TEST(BankLinkEndToEnd, EveryBankLinkAndPersonalFinanceCommand) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::NodeFake provider({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_bank_link_server.js")}, "fake bank-link provider");
    ASSERT_EQ(provider.error(), "");
    testing::ScopedEnv env{{"QV_BANK_LINK_BASE_URL", "http://127.0.0.1:" + provider.first_line()}};
    std::filesystem::create_directories(home.data_dir());
    testing::write_file(home.data_dir() / "config.json", R"({"skillCredKeys":["PLAID_CLIENT_ID","PLAID_SECRET"]})");
    for (auto [name, value] : {std::pair{"skill_cred_PLAID_CLIENT_ID", "client-1"}, std::pair{"skill_cred_PLAID_SECRET", "secret-1"}}) {
        auto entry = settings::credential_entry(name);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(entry->set_password(value)) << name;
    }

    auto first = testing::invoke_all({
        {"plaid_link_token_create", Json::object()},
        {"plaid_public_token_exchange",
         {{"publicToken", "public-ok"}, {"metadata", {{"institution", {{"name", "First Test Bank"}}}}}, {"businessId", "b1"}}},
        {"plaid_items_list", Json::object()},
        {"plaid_account_set_visibility", {{"accountId", "acc-card"}, {"visible", false}}},
        {"plaid_account_set_accounting", {{"accountId", "acc-card"}, {"included", true}}},
        {"plaid_account_set_business", {{"accountId", "acc-checking"}, {"businessId", "b1"}}},
        {"plaid_accounts_list", {{"visibleOnly", true}}},
        {"plaid_accounts_balances", {{"itemId", "item-1"}}},
        {"plaid_sync_now", Json::object()},
        {"pf_goal_create", {{"data", {{"name", "Bike"}, {"targetAmount", "800.00"}, {"savedAmount", "200.00"}}}}},
        {"pf_budget_create", {{"data", {{"category", "FOOD_AND_DRINK"}, {"monthlyLimit", "100.00"}}}}},
        {"pf_monthly_snapshot", {{"month", "2026-03"}}},
        {"pf_goals_list", Json::object()},
        {"pf_budgets_list", Json::object()},
        {"pf_goal_create", {{"data", {{"name", "X"}, {"targetAmount", "1.005"}}}}},
    });
    EXPECT_EQ(ok_of(first[0])["linkToken"], "link-sandbox-1");
    EXPECT_EQ(ok_of(first[1])["item"]["institutionName"], "First Test Bank");
    EXPECT_EQ(ok_of(first[2]).size(), 1u);
    for (int i : {3, 4, 5}) EXPECT_EQ(first[i], Json({{"ok", nullptr}})) << i;
    const Json visible = ok_of(first[6]);
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]["accountId"], "acc-checking");
    EXPECT_EQ(ok_of(first[7])[0]["current"], "1520.25");
    EXPECT_EQ(ok_of(first[8])["items"][0]["added"], 6);
    const std::string goal = ok_of(first[9])["id"];
    const std::string budget = ok_of(first[10])["id"];
    const Json snap = ok_of(first[11]);
    EXPECT_EQ(snap["income"], "3500.50");
    EXPECT_EQ(snap["spending"], "20.00");
    EXPECT_EQ(snap["budgets"][0]["left"], "80.00");
    EXPECT_EQ(ok_of(first[12]).size(), 1u);
    EXPECT_EQ(ok_of(first[13]).size(), 1u);
    EXPECT_EQ(first[14]["err"].get<std::string>().find("at most two decimal places") != std::string::npos, true);

    auto token = settings::credential_entry("bank_link_item-1");
    ASSERT_TRUE(token);
    auto stored = token->read();
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(stored->value().rfind("access-sandbox-", 0), 0u);
    for (const auto& f : std::filesystem::directory_iterator(home.data_dir()))
        EXPECT_EQ(testing::read_file(f.path()).find(stored->value()), std::string::npos) << f.path();
    for (const auto& a : first) EXPECT_EQ(a.dump().find(stored->value()), std::string::npos);

    auto second = testing::invoke_all({
        {"pf_goal_update", {{"id", goal}, {"data", {{"savedAmount", "400.00"}}}}},
        {"pf_budget_update", {{"id", budget}, {"data", {{"monthlyLimit", "50.00"}}}}},
        {"pf_goal_delete", {{"id", goal}}},
        {"pf_budget_delete", {{"id", budget}}},
        {"pf_goal_delete", {{"id", goal}}},
        {"acc_reseed_demo", Json::object()},
        {"pf_clear_demo", Json::object()},
        {"pf_goals_list", Json::object()},
        {"plaid_item_remove", {{"itemId", "item-1"}}},
        {"plaid_items_list", Json::object()},
    });
    for (int i : {0, 1, 2, 3, 5, 6, 8}) EXPECT_EQ(second[i], Json({{"ok", nullptr}})) << i;
    EXPECT_EQ(second[4], Json({{"err", "No goal has the id " + goal}}));
    EXPECT_EQ(ok_of(second[7]), Json::array());
    EXPECT_EQ(ok_of(second[9]), Json::array());
    auto after = token->read();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace qv
