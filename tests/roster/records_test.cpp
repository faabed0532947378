// The shared records in both JSON forms: what each reads, what it refuses
// and in which words, and how an agent is written back for the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/agent_records.hpp"
#include "records/job_records.hpp"
#include "records/website_records.hpp"
#include "util/json_record.hpp"

namespace qv::records {
namespace {
using Json = nlohmann::json;

// Reads `input` as T and answers the record written back as a value, or the
// reading message.
template <class T>
std::string read_as(const std::string& input) {
    // Json::parse throws on malformed text, so an "error:" result always comes from decoding a
    // well-formed value into T.
    auto r = json::decode<T>(Json::parse(input));
    // The prefix is what lets the table below tell a refusal from a record, since both come back
    // as plain strings.
    if (!r) return "error: " + r.error();
    // Goes through the generic value, so the keys do not come out in the record's declared order;
    // the written order is checked by the AgentRecord test further down.
    return json::to_json_text(json::to_json_value(*r));
}

using Reader = std::string (*)(const std::string&);

// A plain function pointer lets one table hold readers for different record types. Besides the two
// forms noted below, `expected` may be "ok", which accepts any successful reading; it is used for
// the create and update requests.
struct Case {
    Reader read;
    std::string input;
    std::string expected;  // "error: ..." or the value as generic JSON text
};

std::string jobs_text(const ScheduledJobInfo& j) {
    return j.id + "|" + j.description.value_or("<none>") + "|" +
           (j.next_run_ms ? std::to_string(*j.next_run_ms) : "<none>") + "|" + j.business_id + "|" +
           j.visibility;
}

TEST(ArrayForms, EachRecordReadsFromItsValuesInDeclaredOrder) {
    // Together with the id these make the twelve elements an UpdateAgentRequest must have. Leaving
    // the nulls out is refused, even though each of them is accepted as a value.
    const std::string nulls11 = "null,null,null,null,null,null,null,null,null,null,null";
    // Elements are read from left to right and the first fault wins. ["t1",5] is also one element
    // short, but the 5 is met first, so its type is reported; in ["t1","/o","x",1] the "x"
    // likewise hides the surplus element. Too few elements name the record and its full count,
    // while too many are noticed only after all fields have been read and get the "fewer elements"
    // wording. A missing element and a null are different things: a null may stand for an optional
    // field, but the place must be filled unless the record gives that field a default.
    const std::vector<Case> cases = {
        // AgentRecord: 17 elements, none may be missing.
        {read_as<AgentRecord>,
         R"(["a1","Ada",null,"m","openai","P",null,["s"],null,null,null,null,null,null,{"k":1},null,"t0"])",
         R"({"allowedTools":["s"],"createdAt":"t0","heygenAvatarVariants":{"k":1},"id":"a1","model":"m","name":"Ada","persona":"P","provider":"openai"})"},
        {read_as<AgentRecord>,
         R"(["a1","Ada",null,"m",null,"P",null,null,null,null,null,null,null,null,null,null])",
         "error: invalid length 16, expected struct AgentRecord with 17 elements"},
        {read_as<AgentRecord>,
         R"(["a1","Ada",null,"m",null,"P",null,[1],null,null,null,null,null,null,null,null,"t"])",
         "error: invalid type: integer `1`, expected a string"},
        {read_as<AgentRecord>,
         R"(["a1","Ada",null,"m",null,"P",null,null,null,null,null,"true",null,null,null,null,"t"])",
         "error: invalid type: string \"true\", expected a boolean"},
        {read_as<AgentRecord>,
         R"(["a1","Ada",null,"m",null,"P",null,null,null,null,null,null,null,null,null,null,"t",0])",
         "error: invalid length 18, expected fewer elements in array"},
        // CreateAgentRequest: 11 elements; provider after role.
        {read_as<CreateAgentRequest>, R"(["N",null,"m","P","r","prov",null,null,null,null,true])",
         "ok"},
        {read_as<CreateAgentRequest>, R"(["N",null,"m","P"])",
         "error: invalid length 4, expected struct CreateAgentRequest with 11 elements"},
        {read_as<CreateAgentRequest>, R"(["N",null,"m",null,null,null,null,null,null,null,null])",
         "error: invalid type: null, expected a string"},
        // UpdateAgentRequest: the id and eleven nulls name the agent alone.
        {read_as<UpdateAgentRequest>, R"(["a1",)" + nulls11 + "]", "ok"},
        {read_as<UpdateAgentRequest>, R"(["a1",null])",
         "error: invalid length 2, expected struct UpdateAgentRequest with 12 elements"},
        // ReferenceFileInfo and DispatchHistoryEntry.
        {read_as<ReferenceFileInfo>, R"(["a.md",0,"t"])",
         R"({"filename":"a.md","modified":"t","size":0})"},
        {read_as<ReferenceFileInfo>, R"(["a.md",-1,"t"])",
         "error: invalid value: integer `-1`, expected u64"},
        {read_as<ReferenceFileInfo>, R"(["a.md",1.5,"t"])",
         "error: invalid type: floating point `1.5`, expected u64"},
        {read_as<DispatchHistoryEntry>, R"(["d","task","res","ts"])",
         R"({"id":"d","result":"res","task":"task","timestamp":"ts"})"},
        {read_as<DispatchHistoryEntry>, R"(["d","task","res"])",
         "error: invalid length 3, expected struct DispatchHistoryEntry with 4 elements"},
        // WebsiteTarget: the last four may be missing.
        {read_as<WebsiteTarget>, R"(["w","Site","ex.org","/www"])",
         R"({"docroot":"/www","domain":"ex.org","host":"","id":"w","name":"Site","notes":"","sshKey":"","user":""})"},
        {read_as<WebsiteTarget>, R"(["w","Site","ex.org"])",
         "error: invalid length 3, expected struct WebsiteTarget with 8 elements"},
        {read_as<WebsiteTarget>, R"(["w","Site","ex.org","/www","h","u","k","n","x"])",
         "error: invalid length 9, expected fewer elements in array"},
        // WebsiteBuildRequest: 3 elements, none may be missing.
        {read_as<WebsiteBuildRequest>, R"(["t1","/out",{}])",
         R"({"output_dir":"/out","template_id":"t1","tokens":{}})"},
        {read_as<WebsiteBuildRequest>, R"([])",
         "error: invalid length 0, expected struct WebsiteBuildRequest with 3 elements"},
        {read_as<WebsiteBuildRequest>, R"(["t1","/out"])",
         "error: invalid length 2, expected struct WebsiteBuildRequest with 3 elements"},
        {read_as<WebsiteBuildRequest>, R"(["t1",5])",
         "error: invalid type: integer `5`, expected a string"},
        {read_as<WebsiteBuildRequest>, R"(["t1","/o","x",1])",
         "error: invalid type: string \"x\", expected a map"},
        {read_as<WebsiteBuildRequest>, R"(["t1","/o",{},1])",
         "error: invalid length 4, expected fewer elements in array"},
        {read_as<WebsiteBuildRequest>, R"({"templateId":"t","outputDir":"/o","tokens":{}})",
         "error: missing field `template_id`"},
        {read_as<WebsiteBuildRequest>, R"({"template_id":"t","output_dir":"/o","tokens":{"A":1}})",
         "error: invalid type: integer `1`, expected a string"},
        // Neither an object nor an array.
        {read_as<WebsiteBuildRequest>, "null",
         "error: invalid type: null, expected struct WebsiteBuildRequest"},
        {read_as<AgentRecord>, "\"x\"",
         "error: invalid type: string \"x\", expected struct AgentRecord"},
        {read_as<CreateJobRequest>, "5",
         "error: invalid type: integer `5`, expected struct CreateJobRequest"},
        {read_as<ScheduledJobInfo>, "true",
         "error: invalid type: boolean `true`, expected struct ScheduledJobInfo"},
        // CreateJobRequest: the last two may be missing.
        {read_as<CreateJobRequest>, R"(["n","every day","prompt","hi"])",
         R"({"action_content":"hi","action_kind":"prompt","business_id":"","name":"n","schedule_str":"every day","visibility":"always"})"},
        {read_as<CreateJobRequest>, R"(["n","every day","prompt"])",
         "error: invalid length 3, expected struct CreateJobRequest with 6 elements"},
    };
    // Each row is read on its own and names its input on failure, so one bad row does not hide the
    // others.
    for (const auto& c : cases) {
        std::string got = c.read(c.input);
        // Three ways to compare: "ok" only asks that no error came back, an error must match word
        // for word, and a record is compared as a JSON value, so that key order and spacing do not
        // matter.
        if (c.expected == "ok")
            EXPECT_EQ(got.rfind("error:", 0), std::string::npos) << c.input << " -> " << got;
        else if (c.expected.rfind("error:", 0) == 0)
            EXPECT_EQ(got, c.expected) << c.input;
        else
            EXPECT_EQ(Json::parse(got), Json::parse(c.expected)) << c.input;
    }
}

// Of the eleven elements the first nine must be present, and only the last two, business id and
// visibility, may be left off. They then become an empty string and "always".
TEST(ArrayForms, ScheduledJobTrailingDefaultsAndNulls) {
    // Six elements, with the comma that joins them to the rest. Three more reach the minimum of
    // nine; two more give the refusal "invalid length 8".
    const std::string head = R"("j1","Daily",null,true,"every day","say hi",)";
    // The rows show that a default fills a missing place but not a null one: a null as tenth
    // element is refused with "expected a string". The last row leaves the description out
    // altogether, so every later value moves up one place and `true` lands where a string is due.
    struct JobCase {
        std::string elements;
        std::string expected;
    } cases[] = {
        {head + "null,null,null", "j1|<none>|<none>||always"},
        {head + R"(7,null,"ok","biz_1")", "j1|<none>|7|biz_1|always"},
        {head + R"(null,null,null,"biz_1","admin")", "j1|<none>|<none>|biz_1|admin"},
        {head + "null,null",
         "error: invalid length 8, expected struct ScheduledJobInfo with 11 elements"},
        {head + R"(null,null,null,null,"always")", "error: invalid type: null, expected a string"},
        {head + "1.5,null,null", "error: invalid type: floating point `1.5`, expected i64"},
        {R"("j1","Daily",true,"every day","say hi",null,null,null)",
         "error: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        // The brackets are added here, which lets the rows share `head` and vary only in their
        // tail.
        auto r = json::decode<ScheduledJobInfo>(Json::parse("[" + c.elements + "]"));
        EXPECT_EQ(r ? jobs_text(*r) : "error: " + r.error(), c.expected) << c.elements;
    }
    // The object form leaves the same fields to their defaults.
    auto obj = json::decode<ScheduledJobInfo>(Json::parse(
        R"({"id":"j","name":"n","enabled":false,"schedule_text":"s","action_text":"a","extra":1})"));
    // Unlike the array form, an object may also leave out its optional fields: no description or
    // next run is given here, and the unknown key "extra" is ignored.
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(jobs_text(*obj), "j|<none>|<none>||always");
    auto missing =
        json::decode<ScheduledJobInfo>(Json::parse(R"({"id":"j","name":"n","enabled":false})"));
    // Both schedule_text and action_text are missing; the one declared first is named.
    EXPECT_EQ(missing.error(), "missing field `schedule_text`");
}

TEST(AgentRecordJson, ObjectFormReadingAndCanonicalWriting) {
    // The keys stand in exactly the reverse of the declared order, so output in the right order
    // cannot be a copy of the input.
    const std::string all17 =
        R"({"createdAt":"t","heygenVoiceId":"hv","heygenAvatarVariants":[1,"x"],"heygenAvatarId":"ha",)"
        R"("referenceFiles":[],"preset":false,"voice":"v","gender":"g","avatarUrl":"u","allowedTools":["a"],)"
        R"("role":"r","persona":"P","provider":"p","model":"m","title":"","name":"N","id":"i"})";
    auto rec = json::decode<AgentRecord>(Json::parse(all17));
    ASSERT_TRUE(rec) << rec.error();
    // Compared as text on purpose, since the order of the keys is part of what is checked. Empty
    // values are kept: the empty title, the false preset and the empty list of reference files are
    // all written.
    EXPECT_EQ(
        json::to_json_text(*rec),
        R"({"id":"i","name":"N","title":"","model":"m","provider":"p","persona":"P","role":"r",)"
        R"("allowedTools":["a"],"avatarUrl":"u","gender":"g","voice":"v","preset":false,"referenceFiles":[],)"
        R"("heygenAvatarId":"ha","heygenAvatarVariants":[1,"x"],"heygenVoiceId":"hv","createdAt":"t"})");

    // Several inputs have more than one fault, which fixes the order of reporting. With both name
    // and model missing, name is reported because it is declared first. In the third input the id
    // is missing too, but the wrong type of model takes precedence over any missing field. Keys
    // are matched with their case, so "ID" does not supply the id.
    struct Refusal {
        std::string input;
        std::string message;
    } refusals[] = {
        {R"({"id":"i","name":"N","model":"m","persona":"P"})", "missing field `createdAt`"},
        {R"({"id":"i","persona":"P","createdAt":"t"})", "missing field `name`"},
        {R"({"model":5,"name":"N","persona":"P","createdAt":"t"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"i","name":null,"model":"m","persona":"P","createdAt":"t"})",
         "invalid type: null, expected a string"},
        {R"({"ID":"i","name":"N","model":"m","persona":"P","createdAt":"t"})",
         "missing field `id`"},
        {R"({"id":"i","name":"N","model":"m","persona":"P","createdAt":"t","allowedTools":"search"})",
         "invalid type: string \"search\", expected a sequence"},
    };
    // Each input is well-formed JSON, so the message compared is that of the record reader and not
    // of the parser.
    for (const auto& r : refusals)
        EXPECT_EQ(json::decode<AgentRecord>(Json::parse(r.input)).error(), r.message) << r.input;

    // Nulls and unknown keys go; the later of two equal keys wins.
    auto loose = json::decode<AgentRecord>(Json::parse(
        R"({"id":"i","name":"A","name":"B","model":"m","persona":"P","createdAt":"t","title":null,"status":"x"})"));
    // The duplicate name is already settled by Json::parse, which keeps the later value, so the
    // decoder sees only "B". The null title reads as absent and is therefore not written back, and
    // "status" has no field to go to.
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_EQ(json::to_json_text(*loose),
              R"({"id":"i","name":"B","model":"m","persona":"P","createdAt":"t"})");

    // A creation request needs a persona beside the name and model, but neither an id nor a
    // creation time.
    EXPECT_EQ(json::decode<CreateAgentRequest>(Json::parse(R"({"name":"N","model":"m"})")).error(),
              "missing field `persona`");
    // The id is required even in an update, as nothing else says which agent is meant.
    EXPECT_EQ(json::decode<UpdateAgentRequest>(Json::parse(R"({"name":"N"})")).error(),
              "missing field `id`");
    // The variants field can hold arbitrary JSON, so null might have been kept as a value. It must
    // read as absent instead, the same as if the key had been left out.
    auto update =
        json::decode<UpdateAgentRequest>(Json::parse(R"({"id":"i","heygenAvatarVariants":null})"));
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->heygenAvatarVariants.has_value());
}

TEST(RecordLists, MixedFormsReadAndOneBadElementFailsTheList) {
    // The first element is an object and the second an array: the form is chosen for each element,
    // not for the list as a whole.
    auto list = json::decode<std::vector<ReferenceFileInfo>>(
        Json::parse(R"([{"filename":"a","size":1,"modified":"t","extra":true},["b",2,"u"]])"));
    ASSERT_TRUE(list) << list.error();
    // Whichever form an element came in, it is written as an object with its keys in declared
    // order, and the unknown key "extra" is gone.
    EXPECT_EQ(
        json::to_json_text(*list),
        R"([{"filename":"a","size":1,"modified":"t"},{"filename":"b","size":2,"modified":"u"}])");
    // The good first element does not save the list. The message is the failing element's own and
    // does not tell its position.
    EXPECT_EQ(
        json::decode<std::vector<ReferenceFileInfo>>(Json::parse(R"([["b",2,"u"],"c"])")).error(),
        "invalid type: string \"c\", expected struct ReferenceFileInfo");
    // A null is not taken for an empty list; the refusal names a sequence because the list itself,
    // not an element, is at fault.
    EXPECT_EQ(json::decode<std::vector<DispatchHistoryEntry>>(Json(nullptr)).error(),
              "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace qv::records
