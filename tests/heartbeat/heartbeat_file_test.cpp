// HEARTBEAT.md as the commands read it: where it is found, its front matter
// and the refusals of it, and the checklist items with their tags and ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "heartbeat/heartbeat_file.hpp"
#include "heartbeat/heartbeat_support.hpp"

namespace qv::heartbeat {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::workspace_with;

// Checks how HEARTBEAT.md is found and read, from two sides. The fixture tests go through the
// commands: init loads a workspace, status shows the settings and the number of checks, and a
// trigger shows the checks as the backend and the results see them. The `HeartbeatFileRecords`
// tests call the loader and its text helpers directly, for fields the commands do not show. Within
// a fixture test the store carries over from one init to the next, which the refusal test uses to
// prove that a failed load changes nothing.
class HeartbeatFileTest : public testing::HeartbeatTest {
  protected:
    // heartbeat_init with a folder holding `text`, then the status.
    std::pair<Answer, Json> init_with(const std::string& text) {
        auto dir = workspace_with(text);
        auto init = call("heartbeat_init", {{"workspaceDir", dir.string()}});
        auto status = call("heartbeat_status");
        EXPECT_TRUE(status.ok) << status.value;
        // The folder can go once the status is read, so every call leaves the disk as it was while
        // the loaded settings stay in the store.
        fs::remove_all(dir);
        return {init, status.value};
    }
};

TEST_F(HeartbeatFileTest, FrontMatterFormsGiveTheirSettings) {
    // `interval` is 64 bits wide and unsigned so that the row with 18446744073709551615, the
    // largest such value, can be held and compared exactly.
    struct Row {
        const char* name;
        std::string text;
        std::uint64_t interval;
        bool enabled;
        std::size_t checks;
    };
    // Where the first line is not a fence, the whole text is body: `----` leaves interval 30 and
    // still counts the item below. Where a fence opens and never closes, everything after it is
    // read as YAML, so that row gets interval 9 and no checks. A repeated key is ignored if it is
    // unknown, as with `colour`, but refused if it is a known one, as the next test shows.
    const std::vector<Row> rows = {
        {"no front matter", "- [ ] a\n", 30, true, 1},
        {"two keys", "---\ninterval: 5\nenabled: false\n---\n- [ ] a\n", 5, false, 1},
        {"nothing between the fences", "---\n---\n- [ ] a", 30, true, 1},
        {"comments and blank lines only", "---\n# nothing yet\n\n---\n- [ ] a", 30, true, 1},
        {"fences with spaces around", " --- \ninterval: 7\n---  \n- [ ] a", 7, true, 1},
        {"CR LF line ends", "---\r\ninterval: 4\r\n---\r\n- [ ] a\r\n- [ ] b\r\n", 4, true, 2},
        {"interval 0", "---\ninterval: 0\n---\n", 0, true, 0},
        {"plus sign", "---\ninterval: +12\n---\n", 12, true, 0},
        {"null values count as absent", "---\ninterval: ~\nenabled:\n---\n", 30, true, 0},
        {"unknown keys are ignored", "---\ncolour: blue\ncolour: red\nextra: [1, 2]\n---\n", 30,
         true, 0},
        {"never closed but a mapping", "---\ninterval: 9\nenabled: false", 9, false, 0},
        {"four dashes open nothing", "----\ninterval: 7\n----\n- [ ] a", 30, true, 1},
        {"an empty first line opens nothing", "\n---\ninterval: 7\n---\n- [ ] a", 30, true, 1},
        {"a byte-order mark opens nothing", "\xEF\xBB\xBF---\ninterval: 7\n---\n- [ ] a", 30, true,
         1},
        {"the front matter yields no checks", "---\nnote: \"- [ ] not a check\"\n---\n- [ ] a", 30,
         true, 1},
        {"the largest interval", "---\ninterval: 18446744073709551615\n---\n",
         18446744073709551615u, true, 0},
        {"timezone and days kept",
         "---\nactiveHours:\n  start: \"09:00\"\n  end: '18:00'\n  timezone: Europe/Berlin\n  "
         "daysOfWeek: [1, 5]\n---\n",
         30, true, 0},
    };
    for (const auto& row : rows) {
        auto [init, status] = init_with(row.text);
        // The assertion leaves the test at the first row that fails to load, since the status
        // would then still show the row before it.
        ASSERT_TRUE(init.ok) << row.name << ": " << init.value;
        EXPECT_EQ(init.value, "Heartbeat initialized") << row.name;
        EXPECT_EQ(status["interval"], row.interval) << row.name;
        EXPECT_EQ(status["enabled"], row.enabled) << row.name;
        EXPECT_EQ(status["checksCount"], row.checks) << row.name;
    }
}

TEST_F(HeartbeatFileTest, FrontMatterRefusalsNameTheFaultAndKeepTheSettings) {
    // Settings in force before each refusal.
    auto [first, before] = init_with("---\ninterval: 11\n---\n- [ ] kept\n");
    ASSERT_TRUE(first.ok) << first.value;
    // Lines and columns count within the front matter, as the YAML reader gives them.
    const std::string p = "Failed to parse HEARTBEAT frontmatter: ";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"---\ninterval: 5\ninterval: 6\n---\n", p + "line 2, column 1: duplicate key `interval`"},
        {"---\nactiveHours:\n  start: \"1:00\"\n  start: \"2:00\"\n  end: \"3:00\"\n---\n",
         p + "line 3, column 3: duplicate key `start`"},
        {"---\ninterval: \"5\"\n---\n", p + "line 1, column 11: `interval` must be an unsigned "
                                            "integer, not the quoted text \"5\""},
        {"---\ninterval: 2.5\n---\n",
         p + "line 1, column 11: `interval` must be an unsigned integer, not \"2.5\""},
        {"---\ninterval: -1\n---\n", p + "line 1, column 11: `interval` must be an unsigned "
                                         "integer, not the negative number -1"},
        {"---\ninterval: 0x10\n---\n",
         p + "line 1, column 11: `interval` must be an unsigned integer, not \"0x10\""},
        {"---\ninterval: 18446744073709551616\n---\n",
         p + "line 1, column 11: `interval` must be an unsigned integer, and 18446744073709551616 "
             "is too large"},
        {"---\nshowOk: yes\n---\n",
         p + "line 1, column 9: `showOk` must be a boolean (true or false), not \"yes\""},
        {"---\nenabled: 'true'\n---\n", p + "line 1, column 10: `enabled` must be a boolean (true "
                                            "or false), not the quoted text \"true\""},
        {"---\ndefaultTarget: [a]\n---\n",
         p + "line 1, column 16: `defaultTarget` must be a text, not a list"},
        {"---\nactiveHours:\n  start: \"09:00\"\n---\n",
         p + "line 2, column 3: `activeHours` is missing `end`"},
        {"---\nactiveHours:\n  end: \"09:00\"\n---\n",
         p + "line 2, column 3: `activeHours` is missing `start`"},
        {"---\nactiveHours: always\n---\n",
         p + "line 1, column 14: `activeHours` must be a mapping, not \"always\""},
        {"---\nactiveHours:\n  start: a\n  end: b\n  daysOfWeek: [1, \"2\"]\n---\n",
         p + "line 4, column 19: `daysOfWeek` must be a list of day numbers, not the quoted text "
             "\"2\""},
        {"---\nactiveHours:\n  start: a\n  end: b\n  daysOfWeek: [4294967296]\n---\n",
         p + "line 4, column 16: `daysOfWeek` must be a list of day numbers, and 4294967296 is too "
             "large"},
        {"---\n- a\n- b\n---\n",
         p + "line 1, column 1: the front matter must be a mapping, not a list"},
        {"---\njust words\n---\n",
         p + "line 1, column 1: the front matter must be a mapping, not \"just words\""},
        {"---\ninterval: [1\n---\n", p + "line 1, column 1: end of sequence flow not found"},
        {"---\ninterval: 9\n- [ ] never closed\n", p + "line 2, column 1: end of map not found"},
    };
    for (const auto& [text, sentence] : rows) {
        auto [init, status] = init_with(text);
        EXPECT_FALSE(init.ok) << text;
        EXPECT_EQ(init.value, sentence) << text;
        // Interval 11 and one check come from the load before the table. As 11 is not the default
        // 30, this catches a refusal that resets the settings as well as one that takes over part
        // of the new file.
        EXPECT_EQ(status["interval"], 11) << text;
        EXPECT_EQ(status["checksCount"], 1) << text;
    }
}

TEST_F(HeartbeatFileTest, TheFileIsLookedForInThreePlacesInOrder) {
    namespace fs = std::filesystem;
    // The three bodies differ in their number of items, so `checksCount` alone tells which file
    // was read.
    const std::string one = "- [ ] a\n";
    const std::string two = "- [ ] a\n- [ ] b\n";
    const std::string three = "- [ ] a\n- [ ] b\n- [ ] c\n";
    auto ws = testing::make_temp_dir("qv-heartbeat-places-");
    // Init is called anew on each use, because a file added to the folder is seen only when the
    // folder is loaded again.
    auto init_count = [&] {
        auto a = call("heartbeat_init", {{"workspaceDir", ws.string()}});
        EXPECT_TRUE(a.ok) << a.value;
        return call("heartbeat_status").value["checksCount"].get<int>();
    };
    EXPECT_EQ(init_count(), 0);  // nowhere: defaults, no checks
    // The files are added from the last place searched to the first, and none is removed in
    // between. Each new count therefore proves precedence over files still present: `.dovi` gives
    // 3, `.dravik` beats it with 2, and the workspace root beats both with 1.
    testing::write_file(ws / ".dovi" / "HEARTBEAT.md", three);
    EXPECT_EQ(init_count(), 3);
    fs::create_directories(ws / ".dravik");
    testing::write_file(ws / ".dravik" / "HEARTBEAT.md", two);
    EXPECT_EQ(init_count(), 2);
    testing::write_file(ws / "HEARTBEAT.md", one);
    EXPECT_EQ(init_count(), 1);

    // A folder of that name is chosen too, and cannot be read.
    fs::remove(ws / "HEARTBEAT.md");
    fs::create_directory(ws / "HEARTBEAT.md");
    // The files in `.dravik` and `.dovi` are still there, so this refusal shows that the search
    // stops at the first name that exists and does not move on to one it could read.
    auto refused = call("heartbeat_init", {{"workspaceDir", ws.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Failed to read HEARTBEAT.md: Is a directory");
    fs::remove(ws / "HEARTBEAT.md");

    // The byte FF cannot occur anywhere in UTF-8, so one of them makes the whole file unreadable.
    testing::write_file(ws / "HEARTBEAT.md", "- [ ] bad \xFF byte\n");
    refused = call("heartbeat_init", {{"workspaceDir", ws.string()}});
    EXPECT_EQ(refused.value, "Failed to read HEARTBEAT.md: the file is not valid UTF-8");
    fs::remove_all(ws);
}

// The checks as a pass sends them: the text in the prompt, the id, target
// and channel in the results.
TEST_F(HeartbeatFileTest, ChecklistItemsBecomeChecksWithTheirTextsIdsAndTags) {
    reply_with(R"({"success":true,"data":{"response":"STATUS: OK\nMESSAGE: fine"}})");
    // `text` is what must appear in the prompt; the id, target and channel are read from the
    // result. A check without a tag has null there.
    struct Sent {
        std::string text, id;
        Json target, channel;
    };
    struct Row {
        std::string body;
        std::vector<Sent> sent;
    };
    const Json none = nullptr;
    // Only an unchecked box after `-` or `*` makes a check that is sent. The space after a box may
    // be a line break, so `- [ ]` followed by `Call Bob` is one item. Tags are cut out but the
    // spaces around them stay: `Check [target=ui] inbox` becomes `Check  inbox` with two spaces,
    // while its id has a single dash. A malformed tag such as `[Target=x]` is cut from the text as
    // well and sets nothing, and an empty `[]` remains as text.
    const std::vector<Row> rows = {
        {"- [ ] Check the inbox [target=ui] [channel=email]",
         {{"Check the inbox", "check-the-inbox", "ui", "email"}}},
        {"* [x] Off by star\n- [X] Off by dash\n- [ ] On", {{"On", "on", none, none}}},
        {"+ [ ] plus\n1. [ ] number\n- [] empty box\n- [ ]no space\n- [y] letter\n-[ ] no space "
         "after the dash\n"
         "- [ ] real",
         {{"real", "real", none, none}}},
        {"    - [ ] indented\n\t* [ ] tabbed",
         {{"indented", "indented", none, none}, {"tabbed", "tabbed", none, none}}},
        {"- [ ]\nCall Bob", {{"Call Bob", "call-bob", none, none}}},
        {"- [ ]\n- [ ] swallowed",
         {{"-  swallowed", "swallowed", none, none}}},  // its box is bracketed text
        {"- [ ] Check [target=ui] inbox", {{"Check  inbox", "check-inbox", "ui", none}}},
        {"- [ ] a [ target=ui] [Target=x] [target=] [] b", {{"a    [] b", "a-b", none, none}}},
        {"- [ ] twice [target=a] [channel= sms ] [target=b]", {{"twice", "twice", "a", " sms "}}},
        {"- [ ] D\xC3\xA9j\xC3\xA0 vu -- check!!",
         {{"D\xC3\xA9j\xC3\xA0 vu -- check!!", "d-j-vu-check", none, none}}},
        {"- [ ] !!!", {{"!!!", "", none, none}}},
        {"```\n- [ ] in a code block\n```", {{"in a code block", "in-a-code-block", none, none}}},
        {"- [ ] trailing spaces\xE2\x80\x83  \n",
         {{"trailing spaces", "trailing-spaces", none, none}}},
    };
    for (const auto& row : rows) {
        auto ws = workspace_with(row.body);
        ASSERT_TRUE(call("heartbeat_init", {{"workspaceDir", ws.string()}}).ok);
        // The log keeps the requests of earlier rows, so it is removed to make `requests()` count
        // this pass alone.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        auto pass = call("heartbeat_trigger");
        ASSERT_TRUE(pass.ok) << row.body << ": " << pass.value;
        auto sent = requests();
        // Both sizes are asserted before the loop, which indexes the two lists by the row's own
        // length.
        ASSERT_EQ(sent.size(), row.sent.size()) << row.body;
        const auto& results = pass.value["results"];
        ASSERT_EQ(results.size(), row.sent.size()) << row.body;
        for (std::size_t i = 0; i < row.sent.size(); ++i) {
            // The prompt is the fourth text of the backend call.
            const std::string prompt = sent[i].args[3];
            // The line breaks on both sides make the text match as a complete line, so a leftover
            // space or tag at either end would fail.
            EXPECT_NE(prompt.find("\nCheck: " + row.sent[i].text + "\n"), std::string::npos)
                << row.body;
            EXPECT_EQ(results[i]["check_id"], row.sent[i].id) << row.body;
            EXPECT_EQ(results[i]["target"], row.sent[i].target) << row.body;
            EXPECT_EQ(results[i]["channel"], row.sent[i].channel) << row.body;
        }
        std::filesystem::remove_all(ws);
    }
}

TEST(HeartbeatFileRecords, ChecksKeepEveryTagAndTheirBoxState) {
    // The file lies in `.dravik`, so the loader is seen to search there when called directly. The
    // spellings `True` and `FALSE` count as booleans.
    auto ws = workspace_with(
        "---\nshowOk: True\nshowAlerts: FALSE\nuseIndicator: false\ndefaultTarget: phone\n---\n"
        "* [x] Water the plants [emoji=\xF0\x9F\x8C\xB1] [schedule=daily 9am] [emoji=x]\n"
        "- [ ] Call [channel=phone]mum\n",
        ".dravik/HEARTBEAT.md");
    auto file = load_heartbeat_file(ws);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->config.show_ok);
    EXPECT_FALSE(file->config.show_alerts);
    EXPECT_FALSE(file->config.use_indicator);
    EXPECT_EQ(file->config.default_target, "phone");
    EXPECT_FALSE(file->config.active_hours);
    ASSERT_EQ(file->checks.size(), 2u);
    const HeartbeatCheck& a = file->checks[0];
    // A ticked item stays in the loaded list with `enabled` false; it is left out only when a pass
    // runs.
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.text, "Water the plants");
    // The line has two emoji tags, and the first one gives the value.
    EXPECT_EQ(a.emoji, "\xF0\x9F\x8C\xB1");
    EXPECT_EQ(a.schedule, "daily 9am");
    // The file's `defaultTarget` stays in the config and is not filled into a check that has no
    // target tag.
    EXPECT_FALSE(a.target);
    const HeartbeatCheck& b = file->checks[1];
    EXPECT_TRUE(b.enabled);
    // The tag stood directly before `mum`, so cutting it out leaves just the space that was in
    // front of it.
    EXPECT_EQ(b.text, "Call mum");
    EXPECT_EQ(b.channel, "phone");
    EXPECT_FALSE(b.emoji);
    EXPECT_FALSE(b.schedule);
    std::filesystem::remove_all(ws);
}

TEST(HeartbeatFileRecords, ATimezoneIsKeptAndSaidToHaveNoEffect) {
    const std::string line =
        "[Heartbeat] activeHours timezone is not used: working hours follow this computer's local "
        "time\n";
    for (const bool zoned : {true, false}) {
        auto ws = workspace_with(
            std::string("---\nactiveHours:\n  start: \"09:00\"\n  end: \"17:00\"\n") +
            (zoned ? "  timezone: Asia/Tokyo\n" : "") + "---\n");
        ::testing::internal::CaptureStderr();
        auto file = load_heartbeat_file(ws);
        // Fetching the text also ends the capture. This comes before the assertions, because one
        // of them leaving the test early would otherwise keep stderr captured.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->config.active_hours);
        EXPECT_EQ(file->config.active_hours->timezone,
                  zoned ? std::optional<std::string>("Asia/Tokyo") : std::nullopt);
        // The notice appears only when the file names a timezone; the same hours without one print
        // nothing.
        EXPECT_EQ(said, zoned ? line : "");
        std::filesystem::remove_all(ws);
    }
}

TEST(HeartbeatFileRecords, BracketTagsAndIds) {
    // The value is everything up to the closing bracket, with its spaces kept, so `[target=a b ]`
    // gives `a b `. The key must follow the opening bracket at once and in the same case, and an
    // empty value or a missing closing bracket counts as no tag.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> tags = {
        {"x [target=a b ] y", "target", "a b "},
        {"[emoji=1][emoji=2]", "emoji", "1"},
        {"[target=]", "target", std::nullopt},
        {"[ target=a]", "target", std::nullopt},
        {"[Target=a]", "target", std::nullopt},
        {"[target=a", "target", std::nullopt},
        {"[note=hi]", "note", "hi"},
    };
    for (const auto& [text, key, want] : tags)
        EXPECT_EQ(extract_bracket_tag(text, key), want) << text;
    // The key becomes part of a pattern as it is, so its open parenthesis makes the pattern
    // invalid. The answer is then no value, and no exception reaches the caller.
    EXPECT_EQ(extract_bracket_tag("[a(=1]", "a("), std::nullopt);  // a key that does not compile

    // Letters are lowered, each run of other bytes than ASCII letters and digits becomes one dash,
    // and dashes at the ends are dropped: `--A--B--` gives `a-b`. The four bytes of two accented
    // letters also make a single dash. The literal for that row is split because a `b` right after
    // `\xA9` would be read as another hex digit.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"Check the inbox", "check-the-inbox"},
        {"--A--B--", "a-b"},
        {"\xE2\x82\xAC 42 \xE2\x82\xAC", "42"},
        {"", ""},
        {"MiXeD9", "mixed9"},
        {"a\xC3\xA9\xC3\xA9"
         "b",
         "a-b"},
    };
    for (const auto& [text, id] : ids) EXPECT_EQ(check_id(text), id) << text;
}

}  // namespace
}  // namespace qv::heartbeat
