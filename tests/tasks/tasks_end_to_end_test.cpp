// Every household and task command once through the real router with the
// real bundle, in a fresh home; each qv-invoke run is a new set of backend
// processes, so what a later run sees was kept in the store.
#include <gtest/gtest.h>

#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// A null ok and a missing one both come back as null, though the missing one is also recorded as a
// failure. Answers expected to be null are therefore compared whole with kNull.
Json ok_of(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 400);
    return answer.value("ok", Json());
}

// The nested braces make an object whose ok is null, the complete answer of a successful delete.
const Json kNull = {{"ok", nullptr}};

TEST(TasksEndToEnd, HouseholdRecordsAreKeptByTheBundle) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());

    // The calls depend on their order: the reminder is read before it is set, so the first read
    // shows the defaults. The last date does not exist, as February 2024 has 29 days.
    auto first = testing::invoke_all({
        {"home_grocery_create", {{"data", {{"name", "Milk"}, {"quantity", 2}, {"unit", "l"}}}}},
        {"home_household_upsert",
         {{"data", {{"id", "soap"}, {"name", "Soap"}, {"essential", true}, {"quantity", 0}, {"minQuantity", 1}}}}},
        {"home_health_upsert", {{"data", {{"date", "2024-02-01"}, {"steps", 9000}}}}},
        {"home_health_upsert", {{"data", {{"date", "2024-02-02"}, {"steps", 4000}}}}},
        {"home_health_exercise_reminder_get", Json::object()},
        {"home_health_exercise_reminder_set", {{"data", {{"enabled", true}, {"time", "18:00"}, {"weekdays", {1, 3}}}}}},
        {"home_health_upsert", {{"data", {{"date", "2024-02-30"}}}}},
    });
    // Milk was created without an id, so the one it was given has to be carried into the next run.
    // Soap keeps the id sent with it.
    const std::string milk = ok_of(first[0])["id"];
    EXPECT_EQ(ok_of(first[1])["id"], "soap");
    EXPECT_EQ(ok_of(first[4]), Json({{"enabled", false}, {"time", nullptr}, {"weekdays", Json::array()}}));
    EXPECT_EQ(ok_of(first[5])["time"], "18:00");
    EXPECT_EQ(first[6], Json({{"err", "Not a calendar date: 2024-02-30"}}));

    // The lists come before the deletes, so they show what the first run stored. The same health
    // date is deleted twice, and the second time must fail because the entry is gone.
    auto second = testing::invoke_all({
        {"home_grocery_update", {{"id", milk}, {"data", {{"checked", true}}}}},
        {"home_grocery_list", Json::object()},
        {"home_household_list", Json::object()},
        {"home_essentials_list", Json::object()},
        {"home_health_list", {{"limit", 1}}},
        {"home_health_list", Json::object()},
        {"home_health_exercise_reminder_get", Json::object()},
        {"home_grocery_delete", {{"id", milk}}},
        {"home_household_delete", {{"id", "soap"}}},
        {"home_health_delete", {{"date", "2024-02-01"}}},
        {"home_health_delete", {{"date", "2024-02-01"}}},
    });
    EXPECT_EQ(ok_of(second[0])["checked"], true);
    EXPECT_EQ(ok_of(second[1]).size(), 1u);
    EXPECT_EQ(ok_of(second[2]).size(), 1u);
    const Json essentials = ok_of(second[3]);
    ASSERT_EQ(essentials.size(), 1u);
    // Soap is essential with a quantity of 0 against a minimum of 1, so it has to be restocked.
    EXPECT_EQ(essentials[0]["needsRestock"], true);
    const Json newest = ok_of(second[4]);
    ASSERT_EQ(newest.size(), 1u);
    // The later date is returned first, so a limit of 1 keeps the newest entry.
    EXPECT_EQ(newest[0]["date"], "2024-02-02");
    // Two entries, not three: the refused date of the first run left nothing behind.
    EXPECT_EQ(ok_of(second[5]).size(), 2u);
    EXPECT_EQ(ok_of(second[6])["weekdays"], Json({1, 3}));
    // These are the three deletes that found their record; the repeated one follows at index 10.
    for (int i : {7, 8, 9}) EXPECT_EQ(second[i], kNull) << i;
    EXPECT_EQ(second[10], Json({{"err", "Unknown health entry: 2024-02-01"}}));

    auto third = testing::invoke_all({
        {"home_grocery_list", Json::object()},
        {"home_household_list", Json::object()},
        {"home_health_list", {{"limit", 0}}},
    });
    EXPECT_EQ(ok_of(third[0]), Json::array());
    EXPECT_EQ(ok_of(third[1]), Json::array());
    // A limit of 0 does not mean an empty list: the entry for 2024-02-02, the one not deleted, is
    // still returned.
    EXPECT_EQ(ok_of(third[2]).size(), 1u);
}

TEST(TasksEndToEnd, TasksMoveThroughTheWorkflowAndBetweenBusinesses) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());

    // Sets up one task in a business, one without and one personal, so the lists below can show
    // that the three are kept apart. The title of a single space counts as no title.
    auto first = testing::invoke_all({
        {"task_create", {{"data", {{"title", "Quote"}, {"priority", "high"}}}, {"businessId", "acme"}}},
        {"task_create", {{"data", {{"title", "Loose end"}}}}},
        {"personal_task_create", {{"data", {{"title", "Dentist"}}}}},
        {"task_create", {{"data", {{"title", " "}}}}},
    });
    const std::string quote = ok_of(first[0])["id"];
    const std::string loose = ok_of(first[1])["id"];
    const std::string dentist = ok_of(first[2])["id"];
    EXPECT_EQ(first[3], Json({{"err", "A task needs a title"}}));

    // A note long enough for the workflow input to travel in a file.
    const std::string note(3000, 'n');
    // The lists run first, before the transfer moves the loose task. The same move to in_progress
    // is asked for twice, so the second request starts from the state it asks for.
    auto second = testing::invoke_all({
        {"tasks_list", {{"businessId", "acme"}}},
        {"tasks_list", Json::object()},
        {"personal_tasks_list", Json::object()},
        {"task_update", {{"id", quote}, {"data", {{"notes", "v2"}}}}},
        {"personal_task_update", {{"id", dentist}, {"data", {{"title", "Dentist at 9"}}}}},
        {"task_workflow", {{"input", {{"id", quote}, {"status", "in_progress"}, {"note", note}}}}},
        {"task_workflow", {{"input", {{"id", quote}, {"status", "in_progress"}}}}},
        {"task_workflow", {{"input", {{"id", dentist}, {"status", "done"}}}}},
        {"task_transfer_business", {{"input", {{"id", loose}, {"businessId", "acme"}}}}},
        {"task_update", {{"id", "ghost"}, {"data", Json::object()}}},
    });
    EXPECT_EQ(ok_of(second[0]).size(), 1u);
    // Without a businessId the list holds only tasks that belong to no business: the loose one,
    // but neither the quote nor the personal task.
    EXPECT_EQ(ok_of(second[1]).size(), 1u);
    EXPECT_EQ(ok_of(second[2]).size(), 1u);
    // The update sent only notes, so the priority given at creation must survive it.
    EXPECT_EQ(ok_of(second[3])["priority"], "high");
    EXPECT_EQ(ok_of(second[4])["title"], "Dentist at 9");
    const Json moved = ok_of(second[5]);
    EXPECT_EQ(moved["status"], "in_progress");
    // The complete note of 3000 characters is compared, which would reveal any cut on its way to
    // the store.
    EXPECT_EQ(moved["history"][0]["note"], note);
    EXPECT_EQ(second[6], Json({{"err", "A task cannot move from in_progress to in_progress"}}));
    // The workflow command also takes personal tasks, and a new task may go straight to done
    // without passing in_progress.
    EXPECT_EQ(ok_of(second[7])["status"], "done");
    const Json transferred = ok_of(second[8]);
    EXPECT_EQ(transferred["businessId"], "acme");
    EXPECT_EQ(transferred["history"][0]["type"], "transfer");
    EXPECT_EQ(second[9], Json({{"err", "Unknown task: ghost"}}));

    // Written between two runs, so that the processes of the third one start with the mode already
    // in place. In this mode the transfer is refused, while lists and deletes go on working.
    testing::write_file(home.data_dir() / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
    auto third = testing::invoke_all({
        {"task_transfer_business", {{"input", {{"id", loose}, {"businessId", ""}}}}},
        {"tasks_list", {{"businessId", "acme"}}},
        {"tasks_list", Json::object()},
        {"task_delete", {{"id", quote}}},
        {"personal_task_delete", {{"id", dentist}}},
        {"personal_tasks_list", Json::object()},
        {"task_delete", {{"id", quote}}},
    });
    EXPECT_EQ(third[0], Json({{"err", "This device is a remote client; local server workers are disabled"}}));
    // The quote and the loose task, which the second run had moved here.
    EXPECT_EQ(ok_of(third[1]).size(), 2u) << "the refused transfer moved nothing";
    EXPECT_EQ(ok_of(third[2]), Json::array());
    EXPECT_EQ(third[3], kNull);
    EXPECT_EQ(third[4], kNull);
    EXPECT_EQ(ok_of(third[5]), Json::array());
    // The quote was deleted earlier in this run, so deleting it again names its id as unknown.
    EXPECT_EQ(third[6], Json({{"err", "Unknown task: " + quote}}));
}

}  // namespace
}  // namespace qv
