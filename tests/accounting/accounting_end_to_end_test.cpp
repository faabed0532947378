// Every bookkeeping command once through the real router with the real
// bundle: the books kept in cents, entries that balance, and the outside
// services answering which setting they need while it is unset.
#include <gtest/gtest.h>

#include "tools/support/fake_reply.hpp"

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
        {"acc_customer_billing", {{"businessId", ""}, {"data", {{"customerEmail", "ap@acme.example"}}}}},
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
    });
    EXPECT_EQ(fourth[3], Json({{"ok", nullptr}}));
    EXPECT_EQ(fourth[4], Json({{"err", "Unknown invoice status: late (draft, sent, paid or void)"}}));
    EXPECT_EQ(fourth[0], Json({{"err", "Invoice e-mail needs smtpUrl in config.json (or QV_SMTP_URL) to be set"}}));
    EXPECT_EQ(fourth[1], Json({{"err", "Checkout needs paymentsBaseUrl in config.json (or QV_PAYMENTS_BASE_URL) to be set"}}));
    EXPECT_EQ(fourth[2],
              Json({{"err", "Customer billing needs paymentsBaseUrl in config.json (or QV_PAYMENTS_BASE_URL) to be set"}}));
    EXPECT_EQ(ok_of(fourth[5])["amount"], "-0.25");
    EXPECT_EQ(ok_of(fourth[6])["name"], "Office rent");
    EXPECT_EQ(fourth[7], Json({{"err", "The account 6000 has postings and cannot be deleted"}}));
    for (int i : {8, 9, 10, 11, 12, 14}) EXPECT_EQ(fourth[i], Json({{"ok", nullptr}})) << i;
    const Json left = ok_of(fourth[13]);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], tea);
    EXPECT_EQ(ok_of(fourth[15]), Json::array());
}

}  // namespace
}  // namespace qv
