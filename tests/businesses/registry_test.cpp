/*
 * Drives the business registry through its named commands, with each test working in the data
 * folder given by data() and the clock held at kFixedMs unless the test moves it. Commands go
 * through text_of when success is expected and error_of when a refusal is expected, and the tests
 * then compare the files on disk byte for byte. Two files carry the state: businesses.json holds
 * the list of records, and config.json holds the active business that commands fall back to when
 * they are given no id. The order inside a test matters, because a first create changes what a
 * later list answers, and tree() snapshots must be taken after the setup files are written.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "businesses/businesses_support.hpp"
#include "businesses/registry.hpp"

namespace qv::businesses::test {
namespace {

using qv::testing::read_file;
using qv::testing::write_file;

using BusinessRegistryTest = BusinessesTest;

// The answer expected while no list is stored: one compact record with its keys in sorted order.
// The time is spliced in from kFixedText, so it holds only while the clock stands at kFixedMs.
const std::string kDefaultCompact =
    std::string(R"([{"createdAt":")") + kFixedText + R"(","id":"default","name":"My Business"}])";

// The default record is built anew for each call, not remembered: moving the clock on by one
// millisecond turns .123 into .124 in the second answer. Since nothing reaches the disk, a rename
// of "default" has no list to edit and fails, even though the list command has just shown that id.
TEST_F(BusinessRegistryTest, ListWithoutFileAnswersAFreshDefaultRecordAndWritesNothing) {
    EXPECT_EQ(text_of("list_businesses"), kDefaultCompact);
    stop_clock_at(kFixedMs + 1);
    EXPECT_EQ(
        text_of("list_businesses"),
        R"([{"createdAt":"2025-03-14T08:30:05.124+00:00","id":"default","name":"My Business"}])");
    EXPECT_FALSE(fs::exists(data() / "businesses.json"));
    EXPECT_EQ(error_of("rename_business", {{"businessId", "default"}, {"name", "X"}}),
              "businesses.json not found");
}

// Listing passes the stored bytes through without parsing them, so an empty file, broken JSON, odd
// spacing and a leading byte order mark all come back as they are. The one condition is that the
// bytes are valid UTF-8; a lone 0xFF byte makes the read fail.
TEST_F(BusinessRegistryTest, ListAnswersStoredTextUnchangedWhateverItHolds) {
    for (const std::string stored : {"", "not json [", "[\n  1\n]\n", "\xEF\xBB\xBF[]"}) {
        write_file(data() / "businesses.json", stored);
        EXPECT_EQ(text_of("list_businesses"), stored);
    }
    write_file(data() / "businesses.json", "[\"\xFF\"]");
    EXPECT_EQ(error_of("list_businesses"),
              "Failed to read businesses.json: stream did not contain valid UTF-8");
}

// The first create has to store the default record as well, or the business that the list command
// showed before would vanish once a file exists. The command answers with the compact new record
// alone, while the file gets the whole list, indented by two spaces and with no line feed at the
// end.
TEST_F(BusinessRegistryTest, FirstCreateWritesTheDefaultThenTheNewRecordPrettyAndSorted) {
    const std::string answer = text_of("create_business", {{"name", "Acme"}});
    EXPECT_EQ(answer, std::string(R"({"createdAt":")") + kFixedText +
                          R"(","id":"biz_1741941005123","name":"Acme"})");
    EXPECT_EQ(read_file(data() / "businesses.json"),
              "[\n"
              "  {\n"
              "    \"createdAt\": \"2025-03-14T08:30:05.123+00:00\",\n"
              "    \"id\": \"default\",\n"
              "    \"name\": \"My Business\"\n"
              "  },\n"
              "  {\n"
              "    \"createdAt\": \"2025-03-14T08:30:05.123+00:00\",\n"
              "    \"id\": \"biz_1741941005123\",\n"
              "    \"name\": \"Acme\"\n"
              "  }\n"
              "]");
    // The new business also gets its own folder, named after its id, with a starter profile whose
    // heading contains the business name.
    EXPECT_EQ(
        read_file(data() / "businesses" / "biz_1741941005123" / "business-profile.md"),
        "# Acme Business Profile\n\nEdit this profile in Settings to describe your business.\n");
    // From now on the list command answers the indented file text, no longer the compact form that
    // it uses when no file exists.
    EXPECT_EQ(text_of("list_businesses"), read_file(data() / "businesses.json"));
}

TEST_F(BusinessRegistryTest, CreatedAtShowsTheFewestFractionDigitsAndAnEmptyNameIsKept) {
    // 1741941005000 has no millisecond part, so the time ends in :05 with no fraction, where the
    // fixed clock's 123 ms would give :05.123. The id still carries the full millisecond count.
    stop_clock_at(1741941005000);  // a whole second
    Json record = Json::parse(text_of("create_business", {{"name", ""}}));
    EXPECT_EQ(record["createdAt"], "2025-03-14T08:30:05+00:00");
    EXPECT_EQ(record["name"], "");
    // With an empty name the heading keeps the spaces on both sides of it, hence the two spaces
    // after the hash sign.
    EXPECT_EQ(read_file(data() / "businesses" / "biz_1741941005000" / "business-profile.md"),
              "#  Business Profile\n\nEdit this profile in Settings to describe your business.\n");
}

// A create parses the whole list and writes it back, so it must carry along elements that are not
// records, such as "loose" and 7, and keys that it does not know. Element order stays, while keys
// are sorted at every depth: alpha, id, zeta outside and a, b inside. No default record is added,
// because a list already exists.
TEST_F(BusinessRegistryTest, CreateKeepsUnknownElementsAndKeysAndSortsThem) {
    write_file(data() / "businesses.json",
               R"([{"zeta":1,"id":"old","alpha":{"b":2,"a":[true,null]}},"loose",7])");
    text_of("create_business", {{"name", "New"}});
    EXPECT_EQ(read_file(data() / "businesses.json"),
              "[\n"
              "  {\n"
              "    \"alpha\": {\n"
              "      \"a\": [\n"
              "        true,\n"
              "        null\n"
              "      ],\n"
              "      \"b\": 2\n"
              "    },\n"
              "    \"id\": \"old\",\n"
              "    \"zeta\": 1\n"
              "  },\n"
              "  \"loose\",\n"
              "  7,\n"
              "  {\n"
              "    \"createdAt\": \"2025-03-14T08:30:05.123+00:00\",\n"
              "    \"id\": \"biz_1741941005123\",\n"
              "    \"name\": \"New\"\n"
              "  }\n"
              "]");
}

// Only a missing file counts as a fresh start. An empty file, a cut-off array, an object in place
// of an array and a byte order mark are refused, although the list command would answer such texts
// unchanged. Overwriting them would lose whatever the user had stored.
TEST_F(BusinessRegistryTest, CreateRefusesAListItCannotParseAndChangesNothing) {
    for (const std::string stored : {"{}", "[1,", "\xEF\xBB\xBF[]", ""}) {
        write_file(data() / "businesses.json", stored);
        // The snapshot comes after the broken list is written, so an equal tree afterwards shows
        // that the refused create left no business folder behind.
        const auto before = tree();
        // rfind with start position 0 can match only at the very beginning, so this checks the
        // prefix and leaves the parser's own wording open.
        EXPECT_EQ(error_of("create_business", {{"name", "A"}}).rfind("Failed to parse: ", 0), 0u)
            << stored;
        EXPECT_EQ(read_file(data() / "businesses.json"), stored);
        EXPECT_EQ(tree(), before);
    }
}

// An id is the current millisecond count, moved on by one until it is free. The clock stands still
// here and the folder for kFixedMs already exists, so the 25 creates must take kFixedMs + 1 up to
// kFixedMs + 25.
TEST_F(BusinessRegistryTest, CreatesInOneMillisecondGetDistinctIdsAndFolders) {
    // A folder left at the first candidate is skipped too.
    fs::create_directories(data() / "businesses" / "biz_1741941005123");
    // A set drops duplicates, so a size of 25 proves that the ids differ; the loop below then
    // checks which ids they are.
    std::set<std::string> ids;
    for (int i = 0; i < 25; ++i)
        ids.insert(Json::parse(text_of("create_business", {{"name", "n"}}))["id"]);
    ASSERT_EQ(ids.size(), 25u);
    for (int i = 1; i <= 25; ++i) {
        const std::string id = "biz_" + std::to_string(kFixedMs + i);
        EXPECT_TRUE(ids.count(id)) << id;
        EXPECT_TRUE(fs::exists(data() / "businesses" / id / "business-profile.md")) << id;
    }
    // 25 created records plus the default that the first create stored make 26. The folder left
    // behind beforehand adds no record.
    EXPECT_EQ(Json::parse(read_file(data() / "businesses.json")).size(), 26u);
}

TEST_F(BusinessRegistryTest, CreatesOnTheRealClockInATightLoopNeverCollide) {
    // Clearing the stopped clock lets time run, so several of the 40 creates may fall into one
    // millisecond while others do not. The exact ids can't be predicted here, only that they
    // differ.
    set_clock_for_tests(std::nullopt);
    std::set<std::string> ids;
    for (int i = 0; i < 40; ++i)
        ids.insert(Json::parse(text_of("create_business", {{"name", "n"}}))["id"]);
    EXPECT_EQ(ids.size(), 40u);
}

// A rename changes the first record whose id is an equal string and stops there, so the second "a"
// keeps its name. The bare string "a" is no record, the number 1 does not equal the text "1", and
// "A" differs from "a" by case. A record without a name, like "b", gains one.
TEST_F(BusinessRegistryTest, RenameCases) {
    const std::string list =
        R"([{"id":"a","name":"First"},{"id":"a","name":"Second"},"a",{"id":1},{"id":"b"}])";
    struct Case {
        std::string id, name, answer;
        std::string names_after;  // the names of elements 0, 1 and 4 afterwards
    };
    const std::vector<Case> cases = {
        {"a", "Renamed A", "Renamed", "Renamed A|Second|"},
        {"b", "Now named", "Renamed", "First|Second|Now named"},
        {"A", "x", "Business 'A' not found", "First|Second|"},
        {"1", "x", "Business '1' not found", "First|Second|"},
    };
    for (const auto& c : cases) {
        write_file(data() / "businesses.json", list);
        bool routed = false;
        // The result is taken directly because the table mixes successes and refusals: value
        // carries the answer or the error text, and ok tells which one it is.
        auto r = qv::testing::call_command(router::command_table(), "rename_business",
                                           {{"businessId", c.id}, {"name", c.name}}, &routed);
        EXPECT_EQ(r.value, c.answer) << c.id;
        Json after = Json::parse(read_file(data() / "businesses.json"));
        // Elements 2 and 3 are left out, as one is a bare string and the other has no name.
        // Element 4 starts without a name too, so value() supplies an empty text, which gives
        // "First|Second|" when nothing was renamed.
        const std::string names = after[0]["name"].get<std::string>() + "|" +
                                  after[1]["name"].get<std::string>() + "|" +
                                  after[4].value("name", "");
        EXPECT_EQ(names, c.names_after) << c.id;
        if (!r.ok) {
            // Comparing the raw text is stricter than comparing names: a refused rename may not
            // even reformat the compact list.
            EXPECT_EQ(read_file(data() / "businesses.json"), list) << "untouched";
        }
    }
}

// Setting the active business changes one key and keeps the others, writing the object out
// indented and sorted. A missing config.json and one that holds null both count as an empty
// object, so each ends up with just activeBusinessId.
TEST_F(BusinessRegistryTest, SetActiveBusinessWritesConfigWholeAndSorted) {
    EXPECT_EQ(text_of("set_active_business", {{"businessId", "biz_1"}}), "Active business set");
    EXPECT_EQ(read_file(data() / "config.json"), "{\n  \"activeBusinessId\": \"biz_1\"\n}");

    write_file(data() / "config.json", R"({"zz":true,"activeBusinessId":"old","aa":[1]})");
    // An empty id is accepted here and stored as an empty text, unlike the malformed ids that this
    // command refuses.
    EXPECT_EQ(text_of("set_active_business", {{"businessId", ""}}), "Active business set");
    EXPECT_EQ(read_file(data() / "config.json"),
              "{\n  \"aa\": [\n    1\n  ],\n  \"activeBusinessId\": \"\",\n  \"zz\": true\n}");
    // Through the safe writer: the previous text stays beside it.
    EXPECT_EQ(read_file(data() / "config.json.bak"),
              R"({"zz":true,"activeBusinessId":"old","aa":[1]})");
    // The empty choice means the default business.
    EXPECT_EQ(text_of("get_bb_state"), "");
    EXPECT_TRUE(fs::is_directory(data() / "businesses" / "default"));

    write_file(data() / "config.json", "null");
    text_of("set_active_business", {{"businessId", "x"}});
    EXPECT_EQ(read_file(data() / "config.json"), "{\n  \"activeBusinessId\": \"x\"\n}");
}

// Text that does not parse and JSON that is not an object are refused with different messages, and
// the file stays as it was. For the cut-off object the position is column 6, because the text is
// six bytes long and ends where a value should begin.
TEST_F(BusinessRegistryTest, SetActiveBusinessRefusesDocumentsItCannotExtend) {
    struct Case {
        std::string stored, error;
    };
    const std::vector<Case> cases = {
        {"{\"a\": ",
         "Config safety: refusing to replace <file>, which does not parse as JSON "
         "(EOF while parsing a value at line 1 column 6)"},
        {"[1]", "config.json does not hold a JSON object, so the active business was not stored"},
        {"\"text\"",
         "config.json does not hold a JSON object, so the active business was not stored"},
    };
    for (const auto& c : cases) {
        write_file(data() / "config.json", c.stored);
        std::string error = c.error;
        if (auto at = error.find("<file>"); at != std::string::npos)
            error.replace(at, 6, (data() / "config.json").string());
        EXPECT_EQ(error_of("set_active_business", {{"businessId", "b"}}), error) << c.stored;
        EXPECT_EQ(read_file(data() / "config.json"), c.stored);
    }
}

// An id becomes a folder name, so separators, dot names, spaces, non-ASCII letters and more than
// 100 characters are refused. The four commands here must apply the same rule, and the snapshot
// taken before the loop shows that 9 ids times 4 commands leave nothing on disk.
TEST_F(BusinessRegistryTest, IdsThatWouldLeaveTheBusinessesFolderAreRefused) {
    const std::vector<std::string> bad = {
        "../x", "a/b", ".", "..", "a\\b", "x y", "é", std::string(101, 'a'), "/abs"};
    fs::create_directories(data());
    const auto before = tree();
    for (const auto& id : bad) {
        EXPECT_EQ(error_of("get_bb_state", {{"businessId", id}}), "Invalid business id") << id;
        EXPECT_EQ(error_of("save_bb_state", {{"businessId", id}, {"content", "x"}}),
                  "Invalid business id")
            << id;
        EXPECT_EQ(error_of("get_business_profile", {{"businessId", id}}), "Invalid business id")
            << id;
        EXPECT_EQ(error_of("set_active_business", {{"businessId", id}}), "Invalid business id")
            << id;
    }
    EXPECT_EQ(tree(), before);
    // The longest id the rule allows is a folder.
    EXPECT_EQ(text_of("save_bb_state", {{"businessId", std::string(100, 'a')}, {"content", "x"}}),
              "Business builder state saved");
}

// With no id, or an empty one, the folder comes from config.json. A value that is missing, empty
// or not a string, or a file that can't be read as a JSON object, falls back to "default". A
// string that breaks the id rule is refused instead, so that data is not quietly stored under
// another business. Leading byte order marks are skipped, even two of them.
TEST_F(BusinessRegistryTest, ResolverFollowsTheStoredActiveBusiness) {
    struct Case {
        std::string config;
        std::string folder;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"activeBusinessId\":\"biz_9\"}", "biz_9"},
        {R"({"activeBusinessId":""})", "default"},
        {R"({"activeBusinessId":5})", "default"},
        {R"({"activeBusinessId":null})", "default"},
        {R"(["biz_9"])", "default"},
        {"not json", "default"},
        {"{\"activeBusinessId\":\"\xFF\"}", "default"},
        {R"({"activeBusinessId":"../x"})", ""},
        {R"({"activeBusinessId":"a/b"})", ""},
        {R"({"activeBusinessId":".."})", ""},
    };
    for (const auto& c : cases) {
        // Starting from an empty data folder keeps a folder made by one case from hiding a wrong
        // choice in the next.
        fs::remove_all(data());
        write_file(data() / "config.json", c.config);
        if (c.folder.empty()) {
            const auto before = tree();
            // The message differs from "Invalid business id", which is kept for an id passed in by
            // the caller; here the bad id came from the stored selection.
            EXPECT_EQ(error_of("get_bb_state"), "Invalid selected business") << c.config;
            EXPECT_EQ(tree(), before);
        } else {
            EXPECT_EQ(text_of("save_bb_state", {{"content", "s"}, {"businessId", ""}}),
                      "Business builder state saved");
            EXPECT_EQ(read_file(data() / "businesses" / c.folder / "business-builder.json"), "s")
                << c.config;
        }
    }
}

TEST_F(BusinessRegistryTest, ResolverReportsAFolderItCannotMake) {
    // A plain file that occupies the folder's path makes directory creation fail without relying
    // on permissions.
    write_file(data() / "businesses", "a file where the folder goes");
    EXPECT_EQ(error_of("get_bb_state").rfind("Failed to create business dir: ", 0), 0u);
    EXPECT_EQ(error_of("create_business", {{"name", "n"}})
                  .rfind("Failed to create business directory: ", 0),
              0u);
    // The create makes its folder before it stores the list, so this failure leaves no record that
    // points to a folder which does not exist.
    EXPECT_FALSE(fs::exists(data() / "businesses.json"));
}

}  // namespace
}  // namespace qv::businesses::test
