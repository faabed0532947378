// Every CRM command once through the real router with the real bundle.
#include <gtest/gtest.h>

#include "platform/user_dirs.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Runs CRM commands through the real router and bundle in a temporary home, where each batch sees
// the records left by the ones before. Batches are split wherever a request needs an id from an
// earlier answer, and answers are read by position. One test follows records from creation and
// bulk import to deletion; the other checks how the CRM's businesses are matched with the
// program's own. This helper returns a copy of the ok part, or null after recording a failure, and
// cuts the printed answer to 400 characters because lists can be very long.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

TEST(CrmEndToEnd, EveryCommandKeepsItsRecordsInTheBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());

    // An import of about 200 KB, one of them with an e-mail already known.
    Json import = Json::array();
    // The array is serialized again on each pass, and the loop stops once the text reaches 204800
    // bytes. The number of contacts follows from that, so later checks use imported and no fixed
    // figure.
    for (int i = 0; import.dump().size() < 200 * 1024; ++i) {
        import.push_back({{"name", "Imported " + std::to_string(i)},
                          {"email", "person" + std::to_string(i) + "@import.example"},
                          {"company", "Import Co"},
                          {"tags", {"imported"}}});
    }
    import.push_back({{"name", "Ada again"}, {"email", "ADA@x.example"}});
    // The extra entry differs from Ada's address only in case and is expected to be skipped, so it
    // is left out of the count.
    const std::size_t imported = import.size() - 1;

    // Ada has to be created before the import, or the import's last entry would be new and not a
    // duplicate. The business list is asked for first and so does not contain Acme yet.
    auto first = testing::invoke_all({
        {"crm_businesses_list", Json::object()},
        {"crm_business_create",
         {{"data", {{"name", "Acme"}, {"directory", "/work/acme"}, {"description", "Tools"}}}}},
        {"crm_contact_create",
         {{"data", {{"name", "Ada"}, {"email", "ada@x.example"}, {"company", "Ex"}, {"tags", {"vip"}}}}}},
        {"crm_contacts_bulk_create", {{"data", import}}},
        {"crm_reseed_demo", Json::object()},
    });
    const Json businesses = ok_of(first[0]);
    ASSERT_EQ(businesses.size(), 2u) << "the personal business and the program's first";
    for (const char* member : {"id", "name", "isPersonal", "directory", "description"}) {
        EXPECT_TRUE(businesses[0].contains(member)) << member;
    }
    EXPECT_EQ(businesses[0]["isPersonal"], true);
    EXPECT_EQ(businesses[1]["id"], "default");
    const Json acme = ok_of(first[1]);
    ASSERT_TRUE(acme["id"].is_string());
    EXPECT_EQ(acme["directory"], "/work/acme");
    const std::string ada = ok_of(first[2])["id"];
    // With 1500 generated contacts this would read created 1500, skipped 1, total 1501.
    EXPECT_EQ(ok_of(first[3]), Json({{"created", imported}, {"skipped", 1}, {"total", imported + 1}}));
    // The whole answer is compared, so ok must be present and null.
    EXPECT_EQ(first[4], Json({{"ok", nullptr}}));

    auto second = testing::invoke_all({
        {"crm_business_rename", {{"id", acme["id"]}, {"name", "Acme Ltd"}}},
        {"crm_business_update", {{"id", acme["id"]}, {"data", {{"description", "Hardware"}}}}},
        {"crm_businesses_list", Json::object()},
        {"crm_contacts_list", Json::object()},
        {"crm_contacts_search", {{"query", "@X.EXAMPLE"}}},
        {"crm_contact_update", {{"id", ada}, {"data", {{"company", "New Co"}}}}},
        {"crm_activity_create", {{"data", {{"contactId", ada}, {"note", "Call"}, {"followUpDate", "2020-01-02"}}}}},
        {"crm_activities_list", {{"contactId", ada}}},
        {"crm_followups_list", Json::object()},
        {"crm_tags_list", Json::object()},
        {"crm_contacts_summary", Json::object()},
        {"crm_deal_create",
         {{"data", {{"title", "Big"}, {"value", 1000}, {"stage", "proposal"}, {"contactId", ada}}}}},
        {"crm_stale_deals", {{"days", 0}}},
        {"crm_pipeline_summary", Json::object()},
        {"crm_deals_list", {{"contactId", ada}}},
        {"crm_contact_update", {{"id", "ghost"}, {"data", Json::object()}}},
    });
    EXPECT_EQ(ok_of(second[0])["name"], "Acme Ltd");
    // Update answers null, unlike rename, so its effect is checked in the list that follows.
    EXPECT_EQ(second[1], Json({{"ok", nullptr}}));
    const Json listed = ok_of(second[2]);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2]["description"], "Hardware");
    EXPECT_EQ(ok_of(second[3]).size(), 1 + imported + 3) << "Ada, the import and three demonstration contacts";
    const Json found = ok_of(second[4]);
    // The search ignores case and matches part of the address. Imported addresses end in
    // @import.example and do not match, and the second Ada was never stored.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], ada);
    EXPECT_EQ(ok_of(second[5])["company"], "New Co");
    const std::string activity = ok_of(second[6])["id"];
    EXPECT_EQ(ok_of(second[7])[0]["id"], activity);
    const Json followups = ok_of(second[8]);
    ASSERT_EQ(followups.size(), 2u) << "the new one and the demonstration one";
    // The date in 2020 puts the new activity ahead of the demonstration one.
    EXPECT_EQ(followups[0]["id"], activity) << "by date";
    EXPECT_TRUE(ok_of(second[9]).is_array());
    EXPECT_EQ(ok_of(second[10]).get<std::string>().rfind(std::to_string(1 + imported + 3) + " contacts", 0), 0u);
    const std::string deal = ok_of(second[11])["id"];
    bool stale = false;
    // With days set to 0 even a deal made a moment ago counts as stale. Other deals may be listed
    // too, so the loop only looks for this one.
    for (const auto& d : ok_of(second[12])) stale = stale || d["id"] == deal;
    EXPECT_TRUE(stale);
    const Json pipeline = ok_of(second[13]);
    // The new deal brings 1000 of the 13000 and the demonstration deal the other 12000. The
    // position in stages is fixed as well: proposal is the third.
    EXPECT_EQ(pipeline["stages"][2], Json({{"stage", "proposal"}, {"count", 2}, {"value", 13000}}))
        << "Big and the demonstration proposal";
    EXPECT_EQ(ok_of(second[14]).size(), 1u);
    EXPECT_EQ(second[15], Json({{"err", "Unknown contact: ghost"}}));

    // The deal is changed before it is deleted, and the lists come after the deletions whose
    // effect they show.
    auto third = testing::invoke_all({
        {"crm_deal_update", {{"id", deal}, {"data", {{"stage", "won"}}}}},
        {"crm_deal_delete", {{"id", deal}}},
        {"crm_clear_demo", Json::object()},
        {"crm_contact_delete", {{"id", ada}}},
        {"crm_contacts_list", Json::object()},
        {"crm_deals_list", Json::object()},
        {"crm_business_delete", {{"id", acme["id"]}}},
        {"crm_businesses_list", Json::object()},
    });
    EXPECT_EQ(ok_of(third[0])["stage"], "won");
    // These are the three deletions and the clearing of the demonstration data, which answer with
    // null.
    for (int i : {1, 2, 3, 6}) EXPECT_EQ(third[i], Json({{"ok", nullptr}})) << i;
    const Json left = ok_of(third[4]);
    // Ada and the three demonstration contacts are gone, so the number is back to what the import
    // created.
    EXPECT_EQ(left.size(), imported) << "the user's own contacts are left";
    for (const auto& c : left) EXPECT_FALSE(c.contains("demo")) << c;
    EXPECT_EQ(ok_of(third[5]), Json::array());
    // With Acme deleted, the personal business and the default one remain, as at the start.
    EXPECT_EQ(ok_of(third[7]).size(), 2u);
}

// The names of a CRM business list, the personal one marked with a star.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    // A missing isPersonal counts as false and a missing name gives an empty string, so the order
    // and length of the list are kept. A personal business named Personal becomes *Personal.
    for (const auto& b : list)
        out.push_back((b.value("isPersonal", false) ? "*" : "") + b.value("name", std::string()));
    return out;
}

// A business made in the CRM and one made later in the program under the same name must become a
// single entry that keeps the CRM's id and records. A CRM business without a counterpart stays as
// it is.
TEST(CrmEndToEnd, TheCrmFollowsTheProgramsBusinessesAndAnOldProfileKeepsItsRecords) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());

    // A profile from before: a CRM business with a contact, a deal and a
    // follow-up, another the program does not know, and only the program's
    // made-up first business.
    auto before = testing::invoke_all({
        {"crm_business_create", {{"data", {{"name", "Corner Bakery"}}}}},
        {"crm_business_create", {{"data", {{"name", "Side Project"}}}}},
    });
    const std::string bakery = ok_of(before[0])["id"];
    const std::string side = ok_of(before[1])["id"];
    // The businessId stands beside data and not inside it, and decides which business the contact
    // belongs to.
    auto records = testing::invoke_all({
        {"crm_contact_create", {{"data", {{"name", "Ada"}}}, {"businessId", bakery}}},
        {"crm_contact_create", {{"data", {{"name", "Bo"}}}, {"businessId", side}}},
    });
    const std::string ada = ok_of(records[0])["id"];
    auto more = testing::invoke_all({
        {"crm_deal_create",
         {{"data", {{"title", "Bread"}, {"value", 10}, {"contactId", ada}}}, {"businessId", bakery}}},
        {"crm_activity_create",
         {{"data", {{"contactId", ada}, {"followUpDate", "2030-01-01"}}}, {"businessId", bakery}}},
    });
    const std::string deal = ok_of(more[0])["id"];

    // The person makes the same business in the program, then a new one.
    auto made = testing::invoke_all({
        {"create_business", {{"name", "Corner Bakery"}}},
        {"create_business", {{"name", "Flower Stall"}}},
    });
    // The program's commands answer with JSON text inside a string, so it has to be parsed once
    // more, unlike the CRM's answers.
    const std::string program_bakery = Json::parse(ok_of(made[0]).get<std::string>())["id"];
    const std::string stall = Json::parse(ok_of(made[1]).get<std::string>())["id"];
    // The bakery's records were saved under the CRM's id but are asked for here under the
    // program's id, so the lookups must translate one into the other.
    auto joined = testing::invoke_all({
        {"crm_businesses_list", Json::object()},
        {"crm_contacts_list", {{"businessId", program_bakery}}},
        {"crm_deals_list", {{"contactId", ada}, {"businessId", program_bakery}}},
        {"crm_followups_list", {{"businessId", program_bakery}}},
        {"crm_contacts_list", {{"businessId", side}}},
    });
    const Json list = ok_of(joined[0]);
    // The order is part of the check: the personal business, then the program's businesses in
    // their own order, then the one only the CRM knows.
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"*Personal", "My Business", "Corner Bakery",
                                                        "Flower Stall", "Side Project"}));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[2]["id"], bakery) << "joined: the older CRM id stays";
    // The link to the program is held in this field, because the two ids of a joined business
    // differ.
    EXPECT_EQ(list[2]["appBusinessId"], program_bakery);
    EXPECT_EQ(list[3]["id"], stall) << "a new one is followed by the program's id";
    ASSERT_EQ(ok_of(joined[1]).size(), 1u);
    EXPECT_EQ(ok_of(joined[1])[0]["id"], ada);
    ASSERT_EQ(ok_of(joined[2]).size(), 1u);
    EXPECT_EQ(ok_of(joined[2])[0]["id"], deal);
    EXPECT_EQ(ok_of(joined[3]).size(), 1u);
    EXPECT_EQ(ok_of(joined[4]).size(), 1u) << "the unmatched business keeps its contact";

    // A rename in the program shows in the CRM's list, and so does a business
    // that leaves the program's list (an older backup restored): its records stay.
    auto renamed = testing::invoke_all({
        {"rename_business", {{"businessId", stall}, {"name", "Flower Market"}}},
        {"crm_businesses_list", Json::object()},
        {"list_businesses", Json::object()},
    });
    EXPECT_EQ(names_of(ok_of(renamed[1])),
              (std::vector<std::string>{"*Personal", "My Business", "Corner Bakery",
                                        "Flower Market", "Side Project"}));
    // Rebuilds the program's list without the flower business and leaves the other entries
    // untouched.
    Json program = Json::array();
    for (const auto& b : Json::parse(ok_of(renamed[2]).get<std::string>()))
        if (b.value("id", "") != stall) program.push_back(b);
    auto data = platform::data_dir();
    ASSERT_TRUE(data);
    // The file is replaced directly, with no command involved, so the CRM can learn of the change
    // only by comparing the lists.
    testing::write_file(*data / "businesses.json", program.dump());
    auto left = testing::invoke_all({{"crm_businesses_list", Json::object()},
                                     {"crm_contacts_list", {{"businessId", program_bakery}}}});
    // The flower business came from the program and disappears with it, while Side Project was
    // made in the CRM and stays.
    EXPECT_EQ(names_of(ok_of(left[0])),
              (std::vector<std::string>{"*Personal", "My Business", "Corner Bakery",
                                        "Side Project"}));
    // The joined bakery still answers to the program's id after the list was replaced.
    EXPECT_EQ(ok_of(left[1]).size(), 1u);
}

}  // namespace
}  // namespace qv
