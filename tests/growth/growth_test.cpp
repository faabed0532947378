// The growth commands against the recording fake: the vector each call
// sends and on which lane, the refusals that send nothing, the staging of
// rows, and how each delete shapes its answer.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "backend/backend_fixtures.hpp"
#include "scheduler/growth.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Only the growth commands are registered here, so the size of table_ can be compared with the
// number of commands that have a case.
class GrowthTest : public testing::FakeReplyTest {
  protected:
    GrowthTest() : FakeReplyTest(scheduler::register_growth_commands) {}
};

using testing::missing;
using testing::refusal;

// The commands with an optional filterJson, which share their rules for absent, empty and wrongly
// typed filters. The insights command is one of them although its name does not end in "list".
const std::vector<std::string> kLists = {
    "growth_campaigns_list",          "growth_campaign_insights",     "growth_campaign_events_list",
    "growth_campaign_artifacts_list", "growth_source_materials_list", "growth_review_items_list",
    "growth_metric_snapshots_list",
};

// The five saves whose row travels in a file when long.
const std::vector<std::string> kStagedSaves = {
    "growth_campaign_save",        "growth_campaign_event_save", "growth_campaign_artifact_save",
    "growth_source_material_save", "growth_review_item_save",
};

// Gives the operation a list command sends as its first element: growth_review_items_list becomes
// growth-review-items-list. The other cases spell their operation out, so they do not depend on
// this rule.
std::string operation_of(const std::string& command) {
    std::string op = command;
    for (char& c : op) c = c == '_' ? '-' : c;
    return op;
}

// A vector is the operation followed by its arguments by position, so a value left out must still
// hold its place. The daily run sends campaignId, reason, mode, maxAssets and sourceMaterialId in
// that order, whatever the order in the payload. An absent or null reason becomes "manual", but an
// empty one stays empty. A maxAssets of 0 is sent as "0", unlike an absent one, which is sent as
// an empty text; 4294967295, the largest u32, still passes.
TEST_F(GrowthTest, EveryCommandSendsItsVectorOnItsLane) {
    const std::string daily = "growth_campaign_daily_run";
    // command, arguments, vector sent, lane or one-shot
    std::vector<std::tuple<std::string, Json, Json, std::string>> cases = {
        {"growth_campaign_save",
         {{"rowJson", "{\"name\":\"n\"}"}},
         {"growth-campaign-save", "{\"name\":\"n\"}"},
         "oneshot"},
        {"growth_campaign_delete", {{"id", "c1"}}, {"growth-campaign-delete", "c1"}, "oneshot"},
        {"growth_campaign_source_rotation",
         {{"campaignId", "c1"}},
         {"growth-campaign-source-rotation", "c1"},
         "oneshot"},
        {"growth_campaign_harvest",
         {{"campaignId", ""}},
         {"growth-campaign-harvest", ""},
         "oneshot"},
        {"growth_campaign_evidence_handoff",
         {{"id", "c1"}},
         {"growth-campaign-evidence-handoff", "c1"},
         "oneshot"},
        // The daily run always sends six elements.
        {daily,
         {{"campaignId", "c1"}},
         {"growth-campaign-daily-run", "c1", "manual", "", "", ""},
         "oneshot"},
        {daily,
         {{"campaignId", "c1"},
          {"reason", nullptr},
          {"mode", nullptr},
          {"maxAssets", nullptr},
          {"sourceMaterialId", nullptr}},
         {"growth-campaign-daily-run", "c1", "manual", "", "", ""},
         "oneshot"},
        {daily,
         {{"campaignId", "c1"}, {"reason", ""}},
         {"growth-campaign-daily-run", "c1", "", "", "", ""},
         "oneshot"},
        {daily,
         {{"campaignId", "c1"}, {"maxAssets", 0}},
         {"growth-campaign-daily-run", "c1", "manual", "", "0", ""},
         "oneshot"},
        {daily,
         {{"campaignId", "c1"}, {"maxAssets", 4294967295u}},
         {"growth-campaign-daily-run", "c1", "manual", "", "4294967295", ""},
         "oneshot"},
        {daily,
         {{"campaignId", "c1"}, {"sourceMaterialId", "m1"}},
         {"growth-campaign-daily-run", "c1", "manual", "", "", "m1"},
         "oneshot"},
        {daily,
         {{"sourceMaterialId", "m"},
          {"maxAssets", 3},
          {"mode", "dry-run"},
          {"reason", "cron"},
          {"campaignId", "c"}},
         {"growth-campaign-daily-run", "c", "cron", "dry-run", "3", "m"},
         "oneshot"},
        {"growth_campaign_event_save",
         {{"rowJson", "{}"}},
         {"growth-campaign-event-save", "{}"},
         "oneshot"},
        {"growth_campaign_artifact_save",
         {{"rowJson", "x"}},
         {"growth-campaign-artifact-save", "x"},
         "oneshot"},
        {"growth_campaign_artifact_versions",
         {{"id", ""}},
         {"growth-campaign-artifact-versions", ""},
         "oneshot"},
        {"growth_source_material_save",
         {{"rowJson", "{}"}},
         {"growth-source-material-save", "{}"},
         "oneshot"},
        {"growth_source_material_delete",
         {{"id", "m"}},
         {"growth-source-material-delete", "m"},
         "oneshot"},
        {"growth_source_material_mark_used",
         {{"id", "m"}},
         {"growth-source-material-mark-used", "m", "true"},
         "oneshot"},
        {"growth_source_material_mark_used",
         {{"id", "m"}, {"used", nullptr}},
         {"growth-source-material-mark-used", "m", "true"},
         "oneshot"},
        {"growth_source_material_mark_used",
         {{"id", "m"}, {"used", false}},
         {"growth-source-material-mark-used", "m", "false"},
         "oneshot"},
        {"growth_review_item_save",
         {{"rowJson", "{}"}},
         {"growth-review-item-save", "{}"},
         "oneshot"},
        {"growth_review_item_delete", {{"id", "r"}}, {"growth-review-item-delete", "r"}, "oneshot"},
        {"growth_metric_snapshot_save",
         {{"rowJson", "{}"}},
         {"growth-metric-snapshot-save", "{}"},
         "oneshot"},
        {"growth_metric_snapshot_delete",
         {{"id", "s"}},
         {"growth-metric-snapshot-delete", "s"},
         "oneshot"},
    };
    // Each list: absent gives "{}" and an empty text stays empty; null, a
    // filter text and a payload that is no object once. Only the review
    // items use the read lane.
    for (const auto& list : kLists) {
        const std::string op = operation_of(list);
        // A new list command on the read lane needs its own entry here, as the expected lane is
        // decided by name.
        const std::string mode = list == "growth_review_items_list" ? "lane" : "oneshot";
        cases.push_back({list, Json::object(), {op, "{}"}, mode});
        // An empty text is a given value, so it must not be replaced by the "{}" that stands in
        // for an absent filter.
        cases.push_back({list, {{"filterJson", ""}}, {op, ""}, mode});
    }
    // Null counts as absent for this optional argument, while a required one such as campaignId
    // refuses null.
    cases.push_back({"growth_campaign_insights",
                     {{"filterJson", nullptr}},
                     {"growth-campaign-insights", "{}"},
                     "oneshot"});
    // The filter goes out character for character. Parsing and writing it again with
    // nlohmann::json would put "a" before "b" and drop the spaces, and this case would fail.
    cases.push_back({"growth_campaign_artifacts_list",
                     {{"filterJson", "{\"b\": 1, \"a\": 2}"}},
                     {"growth-campaign-artifacts-list", "{\"b\": 1, \"a\": 2}"},
                     "oneshot"});
    // An array payload has no named arguments, so its text is ignored and the default filter is
    // sent.
    cases.push_back({"growth_review_items_list",
                     Json::array({"{\"x\":1}"}),
                     {"growth-review-items-list", "{}"},
                     "lane"});
    // One successful reply serves all the cases, since this test looks at what is sent and not at
    // the answers.
    reply_with(R"({"success":true,"data":{"k":[1]}})");
    auto seen = expect_each_sends(cases);
    // Sixteen commands are spelled out above and seven come from kLists, which makes 23; several
    // cases for one command count once. The table size is compared too, so that a newly registered
    // command without a case fails the test.
    EXPECT_EQ(seen.size(), 23u) << "every command has a case";
    EXPECT_EQ(table_.size(), 23u);
}

// Some cases hold several bad arguments at once to pin down which is read first: without
// campaignId, the wrong reason, mode and maxAssets go unmentioned. The u32 cases separate a whole
// number out of range, such as 4294967296 or -1, which is an invalid value, from 2.5 or "3", which
// are an invalid type.
TEST_F(GrowthTest, ARefusedArgumentSendsNothing) {
    const std::string daily = "growth_campaign_daily_run";
    // The endings shared by the expected sentences; the part before them names the type or value
    // that was found.
    const std::string u32 = ", expected u32";
    const std::string text = ", expected a string";
    std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"growth_campaign_harvest", Json::object(),
         missing("growth_campaign_harvest", "campaignId")},
        {"growth_campaign_harvest",
         {{"campaignId", nullptr}},
         refusal("growth_campaign_harvest", "campaignId", "invalid type: null" + text)},
        {"growth_campaign_source_rotation", Json::object(),
         missing("growth_campaign_source_rotation", "campaignId")},
        {"growth_campaign_evidence_handoff",
         {{"id", 1}},
         refusal("growth_campaign_evidence_handoff", "id", "invalid type: integer `1`" + text)},
        {"growth_campaign_artifact_versions", Json::object(),
         missing("growth_campaign_artifact_versions", "id")},
        {"growth_campaign_artifact_versions",
         {{"id", nullptr}},
         refusal("growth_campaign_artifact_versions", "id", "invalid type: null" + text)},
        // A row is a text; the core does not read it as JSON.
        {"growth_campaign_save",
         {{"rowJson", Json::object()}},
         refusal("growth_campaign_save", "rowJson", "invalid type: map" + text)},
        {"growth_metric_snapshot_save", Json::object(),
         missing("growth_metric_snapshot_save", "rowJson")},
        // The daily run reads campaignId first, then the others in order.
        {daily, Json::object(), missing(daily, "campaignId")},
        {daily, {{"reason", 1}, {"mode", 2}, {"maxAssets", -1}}, missing(daily, "campaignId")},
        {daily,
         {{"campaignId", "c"}, {"reason", 1}, {"maxAssets", -1}},
         refusal(daily, "reason", "invalid type: integer `1`" + text)},
        {daily,
         {{"campaignId", "c"}, {"mode", false}, {"maxAssets", -1}},
         refusal(daily, "mode", "invalid type: boolean `false`" + text)},
        {daily,
         {{"campaignId", "c"}, {"maxAssets", 4294967296u}},
         refusal(daily, "maxAssets", "invalid value: integer `4294967296`" + u32)},
        {daily,
         {{"campaignId", "c"}, {"maxAssets", -1}},
         refusal(daily, "maxAssets", "invalid value: integer `-1`" + u32)},
        {daily,
         {{"campaignId", "c"}, {"maxAssets", 2.5}},
         refusal(daily, "maxAssets", "invalid type: floating point `2.5`" + u32)},
        {daily,
         {{"campaignId", "c"}, {"maxAssets", "3"}},
         refusal(daily, "maxAssets", "invalid type: string \"3\"" + u32)},
        {daily,
         {{"campaignId", "c"}, {"sourceMaterialId", 7}},
         refusal(daily, "sourceMaterialId", "invalid type: integer `7`" + text)},
        // Mark used reads id, then used.
        {"growth_source_material_mark_used", Json::object(),
         missing("growth_source_material_mark_used", "id")},
        {"growth_source_material_mark_used",
         {{"used", "x"}},
         missing("growth_source_material_mark_used", "id")},
        {"growth_source_material_mark_used",
         {{"id", "m"}, {"used", "false"}},
         refusal("growth_source_material_mark_used", "used",
                 "invalid type: string \"false\", expected a boolean")},
        {"growth_source_material_mark_used",
         {{"id", "m"}, {"used", 0}},
         refusal("growth_source_material_mark_used", "used",
                 "invalid type: integer `0`, expected a boolean")},
    };
    // The filter has to be a text that holds JSON. An object in its place is refused, not turned
    // into text.
    for (const auto& list : kLists) {
        cases.push_back({list,
                         {{"filterJson", Json::object()}},
                         refusal(list, "filterJson", "invalid type: map" + text)});
    }
    for (const char* del : {"growth_campaign_delete", "growth_review_item_delete",
                            "growth_metric_snapshot_delete", "growth_source_material_delete"}) {
        // An absent id and a null id are both refused, but with different sentences.
        cases.push_back({del, Json::object(), missing(del, "id")});
        cases.push_back({del, {{"id", nullptr}}, refusal(del, "id", "invalid type: null" + text)});
    }
    for (const auto& [command, args, error] : cases) {
        // Emptied before each call, so that the check for no requests speaks of this command
        // alone.
        clear_log();
        Answer a = call(command, args);
        EXPECT_FALSE(a.ok) << command << " " << args;
        EXPECT_EQ(a.value, error) << command << " " << args;
        // The refusal must come before anything is sent; a right error text alone would not show
        // that.
        EXPECT_TRUE(requests().empty()) << command;
    }
}

// The limit is tested from both sides: a row of 2000 bytes is still sent as it is, and one of 2001
// goes into a file. The snapshot save is held to the same two sizes, but its row must stay in the
// vector both times.
TEST_F(GrowthTest, SavedRowsOver2000BytesTravelInAFileThatIsGoneAfterwardsButSnapshotsStayInline) {
    std::vector<std::string> saves = kStagedSaves;
    saves.push_back("growth_metric_snapshot_save");
    // command, row size, reply; the file must be gone also after a failure,
    // and after an unreadable reply on the reader route.
    std::vector<std::tuple<std::string, std::size_t, std::string>> cases;
    for (const auto& command : saves) {
        // The row at the limit gets a success and the longer one a failure, so the check that the
        // file is gone also covers a failed command.
        cases.push_back({command, 2000, R"({"success":true,"data":1})"});
        cases.push_back({command, 2001, R"({"success":false,"error":"no"})"});
    }
    cases.push_back({"growth_campaign_artifact_save", 2001, "junk"});
    for (const auto& [command, size, reply] : cases) {
        reply_with(reply);
        // Plain one-byte letters, so the length of the string is its size in bytes.
        const std::string row(size, 'r');
        clear_log();
        call(command, {{"rowJson", row}});
        auto got = requests();
        // Must stop the test on a wrong count, as the next line reads the first request.
        ASSERT_EQ(got.size(), 1u) << command;
        // Element 0 is the operation; element 1 is the row itself or the reference to its file.
        const std::string sent = got[0].args[1];
        if (size == 2000 || command == "growth_metric_snapshot_save") {
            EXPECT_EQ(sent, row) << command << " " << size;
            continue;
        }
        // Stops the test when the reference is missing, because the lines below rely on the file
        // having been used and on the prefix being there to cut off.
        ASSERT_EQ(sent.rfind("@qvmsg:", 0), 0u) << command << " " << reply;
        // The file is gone by now, so the comparison uses the text the fake resolved while the
        // command ran.
        EXPECT_EQ(got[0].resolved[1]["text"], row) << command;
        // The path follows the seven characters of "@qvmsg:".
        EXPECT_FALSE(std::filesystem::exists(sent.substr(7))) << command << " " << reply;
    }
}

// The three boolean deletes answer true only when data is the JSON value true; the text "true",
// the number 1, an object and absent data all give false, and still as a success. The material
// delete hands its data on unchanged, with null when there is none.
TEST_F(GrowthTest, DeletesAreTrueOnlyForTrueButTheMaterialDeletePassesItsData) {
    const std::vector<std::string> boolean_deletes = {
        "growth_campaign_delete", "growth_review_item_delete", "growth_metric_snapshot_delete"};
    // reply, boolean deletes' answer, material delete's answer (ok for both unless an error)
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {R"({"success":true,"data":true})", true, true},
        {R"({"success":true,"data":false})", false, false},
        {R"({"success":true,"data":{"deleted":true}})", false, {{"deleted", true}}},
        {R"({"success":true})", false, nullptr},
        {R"({"success":true,"data":null})", false, nullptr},
        {R"({"success":true,"data":"true"})", false, "true"},
        {R"({"success":true,"data":1})", false, 1},
    };
    // Every boolean delete on the first two replies, then one in turn.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [reply, as_boolean, as_is] = cases[i];
        reply_with(reply);
        std::vector<std::string> deletes = boolean_deletes;
        // From the third reply on, one boolean delete is enough: index 2 takes the snapshot
        // delete, 3 the campaign delete, 4 the review item delete, and so on round.
        if (i >= 2) deletes = {boolean_deletes[i % 3]};
        for (const auto& command : deletes) {
            Answer a = call(command, {{"id", "x"}});
            // A false answer is still a success; only the envelope decides between success and
            // error.
            EXPECT_TRUE(a.ok) << command << " " << reply;
            EXPECT_EQ(a.value, as_boolean) << command << " " << reply;
        }
        // Runs on the same reply as the boolean deletes, so each row shows both readings side by
        // side.
        Answer m = call("growth_source_material_delete", {{"id", "x"}});
        EXPECT_TRUE(m.ok) << reply;
        EXPECT_EQ(m.value, as_is) << reply;
    }
    // Here the envelope itself fails, and data being true must not save it. In the second reply,
    // success is the text "true", which does not count as true; with no error text to pass on, the
    // answer is "Unknown error".
    for (const auto& [reply, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"success":false,"error":"Locked","data":true})", "Locked"},
             {R"({"success":"true","data":true})", "Unknown error"}}) {
        reply_with(reply);
        for (const auto& command : boolean_deletes) {
            Answer a = call(command, {{"id", "x"}});
            EXPECT_FALSE(a.ok) << command;
            EXPECT_EQ(a.value, error) << command;
        }
    }
}

// Both commands get the same replies and must answer alike. White space around the envelope is
// accepted, but a log line before it makes the reply unreadable. An empty error text is kept as it
// is, while an error that is not a text becomes "Unknown error".
TEST_F(GrowthTest, DirectAndReaderRoutesReadRepliesAlike) {
    // Commands of the direct and the reader route, one of them staged.
    const std::vector<std::pair<std::string, Json>> commands = {
        {"growth_campaign_harvest", {{"campaignId", "c"}}},
        {"growth_campaign_artifact_save", {{"rowJson", std::string(2001, 'a')}}},
    };
    const std::string prefix = "Failed to parse response: ";
    // reply, ok, answer; a "<" answer is checked by its start
    const std::vector<std::tuple<std::string, bool, Json>> replies = {
        {" \n{\"success\":true,\"data\":[1]}\n", true, Json::array({1})},
        {R"({"success":true})", true, nullptr},
        {R"({"success":"true","data":1})", false, "Unknown error"},
        {R"({"success":false,"error":""})", false, ""},
        {R"({"success":false,"error":{}})", false, "Unknown error"},
        {"log line\n{\"success\":true}", false, "<" + prefix},
    };
    for (const auto& [reply, ok, answer] : replies) {
        reply_with(reply);
        for (const auto& [command, args] : commands) {
            Answer a = call(command, args);
            EXPECT_EQ(a.ok, ok) << command << " " << reply << " -> " << a.value;
            // The "<" is a mark for this test and no part of the answer. It is needed because the
            // description after the prefix comes from the reader and is not fixed here.
            if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) {
                const std::string got = a.value.get<std::string>();
                EXPECT_EQ(got.rfind(prefix, 0), 0u) << command << " -> " << got;
                EXPECT_GT(got.size(), prefix.size()) << "the reader's description follows";
            } else {
                EXPECT_EQ(a.value, answer) << command << " " << reply;
            }
        }
    }
    // The read lane carries the same envelope.
    for (const auto& [reply, ok, answer] : replies) {
        // The replies marked with "<" are left out here, so the lane is compared on whole answers
        // only.
        if (answer.is_string() && answer.get<std::string>().rfind("<", 0) == 0) continue;
        reply_with(reply);
        Answer a = call("growth_review_items_list");
        EXPECT_EQ(a.ok, ok) << reply;
        EXPECT_EQ(a.value, answer) << reply;
    }
    // Makes the fake print "partial" and end with code 3. The answer must then carry the exit code
    // and both outputs, with STDERR named even though it is empty.
    reply_with("@exit:3 partial");
    for (const char* command : {"growth_campaign_insights", "growth_campaign_artifacts_list"}) {
        Answer a = call(command);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Node process failed with code 3:\nSTDOUT: partial\nSTDERR: ")
            << command;
    }
}

}  // namespace
}  // namespace qv
