// The typed reply decoder: each way a reply can fail, in the reader's words
// and with its position, and the two ways a decoded envelope decides.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/reply_records.hpp"
#include "backend/typed_envelope.hpp"
#include "util/json_encode.hpp"

namespace qv::backend {
namespace {

using Json = nlohmann::json;

// Puts a decoded value and an error text into one comparable shape, so a single table can hold
// good and bad replies. Json objects keep their keys sorted, so the order in which a case writes
// its members does not affect equality.
struct Outcome {
    bool ok = false;
    Json value;  // the data as the page would get it, or the error text
    bool operator==(const Outcome&) const = default;
    // GoogleTest finds this through argument-dependent lookup and prints the outcome as JSON when
    // a comparison fails.
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << (o.ok ? "ok " : "err ") << o.value.dump();
    }
};

// Decodes the reply's data as D and turns it back into JSON. The round trip shows what D keeps: a
// project sent with createdAt comes back with id and name alone.
template <class D>
Outcome decide(const std::string& reply) {
    auto r = data_reply<D>("test-op", reply);
    // An error becomes a JSON string in value; the ok flag keeps it apart from data that happens
    // to be the same text.
    if (!r) return {false, r.error()};
    return {true, json::to_json_value(*r)};
}

using Decide = std::function<Outcome(const std::string&)>;
// With Json as the data type the content of data is taken as it comes, so the kAny cases fail on
// the envelope and not on a record's fields.
const Decide kAny = decide<Json>;
const Decide kProject = decide<Project>;
const Decide kTopics = decide<std::vector<Topic>>;
const Decide kProjects = decide<std::vector<Project>>;
const Decide kChat = decide<ChatResponse>;

// The prefix data_reply puts before a reader's error when the caller passes none. Messages taken
// from the reply's own error member do not carry it.
const std::string kP = "Failed to parse response: ";

struct Case {
    const char* what;
    // Points at one of the constants above, which picks the data type for the case. They live as
    // long as the program, so the pointer stays valid.
    const Decide* decide;
    std::string reply;
    Outcome want;
};

TEST(TypedReply, DecodesOrNamesTheFaultWithItsPosition) {
    // Positions are part of the contract. A wrong value is reported where its text ends: in
    // {"success":"true"} the key and colon take 11 characters and the text 6, giving column 17. A
    // missing field is reported at the closing brace, so {"data":[]} gives column 11. A repeated
    // field is reported at the end of its second key, even when the first value was null. A list
    // offered for a one-field record is read by place, so ["a","b"] fails at the second element,
    // column 29.
    const std::vector<Case> cases = {
        // the data decides
        {"data with success true",
         &kAny,
         R"({"success":true,"data":{"b":1,"a":2}})",
         {true, Json{{"a", 2}, {"b", 1}}}},
        {"data with success false",
         &kAny,
         R"({"success":false,"data":[1],"error":"partly"})",
         {true, Json::array({1})}},
        {"data a bare text", &kAny, R"({"success":true,"data":"x"})", {true, "x"}},
        {"only success true", &kAny, R"({"success":true})", {false, "Unknown error"}},
        {"only success false", &kAny, R"({"success":false})", {false, "Unknown error"}},
        {"error text",
         &kAny,
         R"({"success":false,"error":"The store is busy"})",
         {false, "The store is busy"}},
        {"null data is absent",
         &kAny,
         R"({"success":true,"data":null,"error":"gone"})",
         {false, "gone"}},
        {"null error is absent",
         &kAny,
         R"({"success":false,"error":null})",
         {false, "Unknown error"}},
        {"object then a line feed", &kAny, "{\"success\":true,\"data\":1}\n", {true, 1}},
        {"white space around", &kAny, " \t\r\n{\"success\":true,\"data\":1} \r\n", {true, 1}},
        {"unknown members skipped",
         &kAny,
         R"({"Success":false,"message":{"a":[1,{"b":null}]},"success":true,"data":2,"count":[[]]})",
         {true, 2}},
        {"empty list with success false",
         &kTopics,
         R"({"success":false,"data":[],"error":"x"})",
         {true, Json::array()}},
        {"project list",
         &kProjects,
         R"({"success":true,"data":[{"id":"p","name":"P","createdAt":"t"}]})",
         {true, Json::parse(R"([{"id":"p","name":"P"}])")}},
        {"chat response",
         &kChat,
         R"({"success":true,"data":{"response":"Hello"}})",
         {true, Json{{"response", "Hello"}}}},
        // the envelope's faults
        {"empty text", &kAny, "", {false, kP + "EOF while parsing a value at line 1 column 0"}},
        {"blank text", &kAny, "  \n", {false, kP + "EOF while parsing a value at line 2 column 0"}},
        {"not JSON", &kAny, "Error: boom", {false, kP + "expected value at line 1 column 1"}},
        {"a bare text",
         &kAny,
         R"("ok")",
         {false,
          kP + "invalid type: string \"ok\", expected struct ApiResponse at line 1 column 4"}},
        {"null",
         &kAny,
         "null",
         {false, kP + "invalid type: null, expected struct ApiResponse at line 1 column 4"}},
        {"a number",
         &kAny,
         "42",
         {false,
          kP + "invalid type: integer `42`, expected struct ApiResponse at line 1 column 2"}},
        {"missing success",
         &kAny,
         R"({"data":[]})",
         {false, kP + "missing field `success` at line 1 column 11"}},
        {"misspelt success",
         &kAny,
         R"({"Success":true,"data":1})",
         {false, kP + "missing field `success` at line 1 column 25"}},
        {"success as text",
         &kAny,
         R"({"success":"true"})",
         {false, kP + "invalid type: string \"true\", expected a boolean at line 1 column 17"}},
        {"success null",
         &kAny,
         R"({"success":null})",
         {false, kP + "invalid type: null, expected a boolean at line 1 column 15"}},
        {"error a number",
         &kAny,
         R"({"success":false,"error":5})",
         {false, kP + "invalid type: integer `5`, expected a string at line 1 column 26"}},
        {"error twice",
         &kAny,
         R"({"success":false,"error":"a","error":"a"})",
         {false, kP + "duplicate field `error` at line 1 column 36"}},
        {"data twice, first null",
         &kAny,
         R"({"success":true,"data":null,"data":1})",
         {false, kP + "duplicate field `data` at line 1 column 34"}},
        {"trailing line",
         &kAny,
         "{\"success\":true,\"data\":1}\nmore",
         {false, kP + "trailing characters at line 2 column 1"}},
        {"second object",
         &kAny,
         R"({"success":true} {"success":true})",
         {false, kP + "trailing characters at line 1 column 18"}},
        {"unclosed",
         &kAny,
         R"({"success":true,"data":[1,)",
         {false, kP + "EOF while parsing a value at line 1 column 26"}},
        // the records' faults
        {"a project without success",
         &kProject,
         R"({"data":{"id":"p","name":"P"}})",
         {false, kP + "missing field `success` at line 1 column 30"}},
        {"project without name",
         &kProject,
         R"({"success":true,"data":{"id":"p"}})",
         {false, kP + "missing field `name` at line 1 column 33"}},
        {"project without both",
         &kProject,
         R"({"success":true,"data":{}})",
         {false, kP + "missing field `id` at line 1 column 25"}},
        {"project id a number",
         &kProject,
         R"({"success":true,"data":{"id":1,"name":"P"}})",
         {false, kP + "invalid type: integer `1`, expected a string at line 1 column 30"}},
        {"project name null",
         &kProject,
         R"({"success":true,"data":{"id":"p","name":null}})",
         {false, kP + "invalid type: null, expected a string at line 1 column 44"}},
        {"project id twice",
         &kProject,
         R"({"success":true,"data":{"id":"p","id":"q","name":"P"}})",
         {false, kP + "duplicate field `id` at line 1 column 37"}},
        {"project a text",
         &kProject,
         R"({"success":true,"data":"p"})",
         {false, kP + "invalid type: string \"p\", expected struct Project at line 1 column 26"}},
        {"topics not a list",
         &kTopics,
         R"({"success":true,"data":{"id":"t","name":"T"}})",
         {false, kP + "invalid type: map, expected a sequence at line 1 column 23"}},
        {"a bad topic spoils the list",
         &kTopics,
         R"({"success":true,"data":[{"id":"t","name":"T"},{"id":"u"}]})",
         {false, kP + "missing field `name` at line 1 column 56"}},
        {"topic a number",
         &kTopics,
         R"({"success":true,"data":[7]})",
         {false, kP + "invalid type: integer `7`, expected struct Topic at line 1 column 25"}},
        {"chat response empty",
         &kChat,
         R"({"success":true,"data":{}})",
         {false, kP + "missing field `response` at line 1 column 25"}},
        {"chat response a list of two",
         &kChat,
         R"({"success":true,"data":["a","b"]})",
         {false, kP + "trailing characters at line 1 column 29"}},
    };
    // The label and the reply are printed on a mismatch, since the line number is the same for the
    // whole table.
    for (const auto& c : cases) {
        EXPECT_EQ((*c.decide)(c.reply), c.want) << c.what << ": " << c.reply;
    }
}

// Covers the second way to judge an envelope. The same reply can end differently:
// {"success":false,"data":[1]} yields its data through data_reply but is an error here, while
// {"success":true} without data is an error there and a success here.
TEST(TypedReply, TheSuccessFlagDecidesWhereTheDataDoesNot) {
    struct Flag {
        std::string reply;
        std::string error;  // empty: success
    };
    const std::vector<Flag> cases = {
        {R"({"success":true})", ""},
        {R"({"success":true,"data":{"anything":1}})", ""},
        {R"({"success":false,"data":[1]})", "Unknown error"},
        {R"({"success":false,"error":"Topic is in use"})", "Topic is in use"},
    };
    for (const auto& c : cases) {
        // A false success flag is not a parse failure, so the envelope itself must decode in each
        // case before its verdict is asked for.
        auto envelope = parse_typed_reply<Json>(c.reply);
        ASSERT_TRUE(envelope) << envelope.error();
        auto outcome = success_decides(*envelope);
        // Success is mapped to an empty string, so one comparison covers both the verdict and the
        // message.
        EXPECT_EQ(outcome.ok() ? std::string() : outcome.error(), c.error) << c.reply;
    }
}

TEST(TypedReply, ACommandMayNameItsOwnPrefix) {
    auto r = data_reply<Json>("audit-read", "nope", "Failed to parse audit response: ");
    ASSERT_FALSE(r);
    // The custom prefix replaces the default one and is not added to it. The n of nope starts like
    // null, so the reader gives up at the second character, the o.
    EXPECT_EQ(r.error(), "Failed to parse audit response: expected ident at line 1 column 2");
}

// Data that arrives with success false is still returned, and the log line is the remaining trace
// of the reported failure. It carries the operation's name and the reply's error text.
TEST(TypedReply, DataUsedDespiteAFailureIsLoggedWithTheOperation) {
    ::testing::internal::CaptureStderr();
    auto r =
        data_reply<Json>("team-store-get", R"({"success":false,"data":{},"error":"half done"})");
    // A plain success goes through the same capture; the exact match on err below proves that it
    // logs nothing.
    auto quiet = data_reply<Json>("team-store-get", R"({"success":true,"data":{}})");
    // The capture ends before the first ASSERT, because an early return would otherwise leave
    // stderr redirected for later tests.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(err,
              "[backend-reply] team-store-get reported a failure but returned data, which is "
              "used: half done\n");
}

// Covers the records outside the envelope: the exact text they are written as, and how their key
// table reads them back.
TEST(ListedRecords, AreWrittenWithEveryMemberInOrder) {
    SkillDetail detail;
    detail.name = "notes";
    detail.source = "user";
    detail.path = "/s/notes";
    detail.enabled = true;
    detail.body = "Body \"quoted\"";
    // Members that were not set are written too: empty optionals as null and eligible as its
    // default false. A reader can therefore count on every key being present.
    EXPECT_EQ(
        json::to_json_text(detail),
        R"({"name":"notes","description":null,"version":null,"source":"user","path":"/s/notes",)"
        R"("enabled":true,"eligible":false,"gate":null,"frontmatter":null,"body":"Body \"quoted\""})");
    SkillRagQueryResult rag;
    // Keys inside a free Json member come out sorted, so b before a is written as a before b. The
    // record's own members follow the record's order instead.
    rag.skills = Json{{"b", 1}, {"a", 2}};
    rag.xml = "<skills/>";
    EXPECT_EQ(json::to_json_text(rag), R"({"skills":{"a":2,"b":1},"xml":"<skills/>"})");
    // An empty list is written as [] and not as null.
    EXPECT_EQ(json::to_json_text(std::vector<Project>{}), "[]");
    EXPECT_EQ(json::to_json_text(std::vector<Topic>{{"t1", "Notes"}}),
              R"([{"id":"t1","name":"Notes"}])");

    // Reading: the key table matches exactly and skips everything else.
    EXPECT_EQ(SkillSummary::json_record().index_of("gate"), 7u);
    // Indexes count from 0 in written order: name is 0, gate 7, frontmatter 8 and body 9.
    // Inserting a member earlier in the record shifts the numbers after it.
    EXPECT_EQ(SkillDetail::json_record().index_of("body"), 9u);
    // Matching is case-sensitive, so Body is an unknown key and gives npos.
    EXPECT_EQ(SkillDetail::json_record().index_of("Body"), json::Record<SkillDetail>::npos);
    // The text leaves out description and version and adds newer. Missing optionals and unknown
    // keys must both pass, so that records written with a different set of members can still be
    // read.
    auto summary = json::from_json_text<SkillSummary>(
        R"({"name":"n","source":"s","path":"p","enabled":false,"eligible":true,"gate":{"os":"linux"},"newer":1})");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(summary->description);
    // gate is kept as free JSON, so its inner members are not checked against a record.
    EXPECT_EQ(*summary->gate, Json({{"os", "linux"}}));
    auto wrong = json::from_json_text<SkillSummary>(R"("n")");
    ASSERT_FALSE(wrong);
    // from_json_text gives the reader's words alone; the prefix seen in the reply tests is added
    // by data_reply. Column 3 is the end of the three-character text "n", quotes included.
    EXPECT_EQ(wrong.error(),
              "invalid type: string \"n\", expected struct SkillSummary at line 1 column 3");
}

}  // namespace
}  // namespace qv::backend
