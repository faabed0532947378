// The skill, MCP and memory-health commands through the router: the name
// rule, the folder writes and deletes, every error sentence, and the argument
// vectors and reply rules against the recording fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "tools/support/fake_reply.hpp"

namespace qv::skills {
// Declared by hand so that the fixture below can pass it to its base class. The signature has to
// match the definition exactly, or the test no longer links.
void register_commands(router::CommandTable&);
}

namespace qv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_file;
using testing::write_file;

// The full sentence for a refused save. Deletion turns down the same names with a shorter one, so
// the table below checks two different texts for each bad name.
constexpr const char* kSaveRule =
    "Skill name must be non-empty and contain only letters, numbers, hyphens, or underscores.";

// Hands this module's registration function to the base fixture. A test then sets the backend's
// answer with reply_with(), runs a command with call() and reads from requests() what reached the
// fake.
class SkillsTest : public testing::FakeReplyTest {
  protected:
    SkillsTest() : FakeReplyTest(skills::register_commands) {}
    // Only computes the path and creates nothing, so a test can also use it to prove that the
    // folder is absent.
    fs::path skills_dir() const { return home_.data_dir() / "skills"; }
    // Compares the whole answer with one JSON string, so extra text around the sentence fails too.
    // The checks are EXPECTs, which lets a table go on to its next case.
    void expect_err(const Answer& a, const std::string& text) {
        EXPECT_FALSE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, Json(text));
    }
};

// Letters and digits count beyond ASCII: an accented letter, Chinese, Cyrillic and a superscript
// two all pass. Dots, slashes, colons and white space do not. The name becomes a folder name, so
// accepting ".." or "a/b" would let a save or delete reach outside the skill's own folder. The
// last case holds a byte that cannot occur in UTF-8; nlohmann's dump() throws on such a string, so
// this loop never dumps the arguments.
TEST_F(SkillsTest, NameRuleAsATable) {
    // name, accepted
    const std::vector<std::tuple<std::string, bool>> cases = {
        {"notes", true},
        {"my-skill_2", true},
        {"caf\u00e9", true},
        {"\u7b14\u8bb0", true},
        {"x\u00b2", true},
        {"\u0416\u0443\u043a", true},
        {"", false},
        {"two words", false},
        {"v1.2", false},
        {"a/b", false},
        {"a\\b", false},
        {"c:d", false},
        {"..", false},
        {"tab\t", false},
        {std::string("bad\xff"), false},
    };
    // An accepted name goes through save, read and delete, so it leaves no folder behind for the
    // next case. A refused one is tried with both commands.
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        auto saved = call("save_skill", {{"name", name}, {"content", "# " + name}});
        if (accepted) {
            EXPECT_TRUE(saved.ok) << saved.value.dump();
            // u8path() reads the name as UTF-8, so this finds the file only if the command used
            // the same characters for the folder.
            EXPECT_EQ(read_file(skills_dir() / fs::u8path(name) / "SKILL.md"), "# " + name);
            auto deleted = call("delete_skill", {{"name", name}});
            EXPECT_TRUE(deleted.ok) << deleted.value.dump();
            // A successful deletion answers null, not true and not a sentence.
            EXPECT_EQ(deleted.value, Json(nullptr));
            EXPECT_FALSE(fs::exists(skills_dir() / fs::u8path(name)));
        } else {
            expect_err(saved, kSaveRule);
            expect_err(call("delete_skill", {{"name", name}}), "Invalid skill name.");
        }
    }
    // Stands after the loop so that it covers the accepted names as well as the refused ones.
    EXPECT_TRUE(requests().empty()) << "neither command calls the backend";
}

TEST_F(SkillsTest, SavingCreatesFoldersReplacesTheDocumentAndKeepsOtherFiles) {
    // The starting point matters: not even the data directory exists, so the first save has to
    // make it, the skills folder and the skill's folder.
    ASSERT_FALSE(fs::exists(home_.data_dir()));
    // The carriage return shows that the text is stored byte for byte, without newline conversion.
    ASSERT_TRUE(call("save_skill", {{"name", "notes"}, {"content", "one\r\ntwo"}}).ok);
    const fs::path dir = skills_dir() / "notes";
    EXPECT_EQ(read_file(dir / "SKILL.md"), "one\r\ntwo");
    write_file(dir / ".dravik-plugin.json", R"({"pluginId":"p"})");
    write_file(dir / "extra.txt", "kept");
    // Empty content is a valid document. It empties SKILL.md, where it could be mistaken for a
    // missing argument, and the neighbouring files must survive the replacement.
    ASSERT_TRUE(call("save_skill", {{"name", "notes"}, {"content", ""}}).ok);
    EXPECT_EQ(read_file(dir / "SKILL.md"), "");
    EXPECT_EQ(read_file(dir / ".dravik-plugin.json"), R"({"pluginId":"p"})");
    EXPECT_EQ(read_file(dir / "extra.txt"), "kept");
    // A plugin's folder goes whole, marker included.
    ASSERT_TRUE(call("delete_skill", {{"name", "notes"}}).ok);
    EXPECT_FALSE(fs::exists(dir));
    // The name is still valid but its folder is gone, which has a sentence of its own, apart from
    // the one for a bad name.
    expect_err(call("delete_skill", {{"name", "notes"}}), "Skill not found.");
}

// One-shot runs learn from the watch of the skills folder whether anything
// there moved since the last run; a folder that is not there gives none.
TEST_F(SkillsTest, OneShotRunsCarryTheSkillsWatchWhichMovesOnlyWithAChange) {
    // The same reply serves every run here, so a change in the watch can only come from the
    // folder.
    reply_with(R"({"success":true,"data":[]})");
    // Clears the log first, so entry 0 belongs to this run and stays readable through requests()
    // until the next call. It uses EXPECT because ASSERT contains a plain return, which does not
    // compile in a lambda that returns a value. The empty check keeps a missing request from being
    // indexed.
    auto watch_of_next_run = [&] {
        clear_log();
        EXPECT_TRUE(call("list_skills").ok);
        auto got = requests();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Json() : got[0].line["skillsWatch"];
    };
    // No save has happened yet, so there is no skills folder and the watch is null.
    EXPECT_EQ(watch_of_next_run(), Json(nullptr));
    ASSERT_TRUE(call("save_skill", {{"name", "notes"}, {"content", "one"}}).ok);
    const Json first = watch_of_next_run();
    ASSERT_TRUE(first.is_string()) << first;
    EXPECT_EQ(requests()[0].line["skillsWatchDir"], skills_dir().string());
    // Two runs with nothing in between give the same string, and reading the document, as done
    // next, must not move it either.
    EXPECT_EQ(watch_of_next_run(), first);
    (void)read_file(skills_dir() / "notes" / "SKILL.md");
    EXPECT_EQ(watch_of_next_run(), first);
    // Written in place, as an editor does.
    std::ofstream(skills_dir() / "notes" / "SKILL.md", std::ios::app) << " two";
    // The append changes the document but adds or removes no entry in any folder. A watch built
    // from folder listings alone would miss it.
    const Json second = watch_of_next_run();
    EXPECT_TRUE(second.is_string());
    EXPECT_NE(second, first);
    ASSERT_TRUE(call("delete_skill", {{"name", "notes"}}).ok);
    // The skills folder itself remains after the deletion, so the watch has to notice that a skill
    // inside it is gone.
    EXPECT_NE(watch_of_next_run(), second);
}

// The names here satisfy the name rule, so the failures come from the file system and not from the
// name check.
TEST_F(SkillsTest, AFileUnderTheNameFailsBothWaysAndStays) {
    fs::create_directories(skills_dir());
    write_file(skills_dir() / "plain", "not a folder");
    auto saved = call("save_skill", {{"name", "plain"}, {"content", "x"}});
    EXPECT_FALSE(saved.ok);
    // rfind(prefix, 0) looks at position 0 only, which makes it a "starts with" test. The text
    // after the colon is left open.
    EXPECT_EQ(saved.value.get<std::string>().rfind("Failed to create skill directory: ", 0), 0u)
        << saved.value.dump();
    // Something does exist under this name, so the answer is a failed deletion and not "Skill not
    // found."
    auto deleted = call("delete_skill", {{"name", "plain"}});
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.value.get<std::string>().rfind("Failed to delete skill: ", 0), 0u)
        << deleted.value.dump();
    EXPECT_EQ(read_file(skills_dir() / "plain"), "not a folder");
    // A folder where the document should be: the skill's folder is made, the write fails.
    fs::create_directories(skills_dir() / "odd" / "SKILL.md");
    auto odd = call("save_skill", {{"name", "odd"}, {"content", "x"}});
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.value.get<std::string>().rfind("Failed to write SKILL.md: ", 0), 0u)
        << odd.value.dump();
}

// Covers a link inside a skill's folder and a skill entry that is itself a link. Both lead to a
// directory with a nested file, so a recursive delete that followed either of them would take
// keep.txt away.
TEST_F(SkillsTest, DeletingRemovesLinksWithoutFollowingThem) {
    const fs::path outside = home_.path() / "outside";
    fs::create_directories(outside / "deep");
    write_file(outside / "deep" / "keep.txt", "keep");
    const fs::path dir = skills_dir() / "linked";
    fs::create_directories(dir);
    fs::create_directory_symlink(outside, dir / "to-outside");
    fs::create_directory_symlink(outside, skills_dir() / "alias");
    ASSERT_TRUE(call("delete_skill", {{"name", "linked"}}).ok);
    ASSERT_TRUE(call("delete_skill", {{"name", "alias"}}).ok);
    // symlink_status() looks at the entry itself, whereas exists() on the path would follow a link
    // and report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills_dir() / "alias")));
    EXPECT_EQ(read_file(outside / "deep" / "keep.txt"), "keep");
}

TEST_F(SkillsTest, WrongArgumentsAreRefusedBeforeAnythingRuns) {
    auto a = call("save_skill", {{"name", "n"}});
    EXPECT_FALSE(a.ok);
    // Pins the complete text, in which both the argument and the command are named.
    EXPECT_EQ(a.value, Json("invalid args `content` for command `save_skill`: command save_skill "
                            "missing required key content"));
    EXPECT_FALSE(call("get_skill", {{"name", 5}}).ok);
    // workspaceDir may be left out, but when it is given it has to be a string; the required
    // userMessage being right does not help.
    EXPECT_FALSE(call("skill_rag_query", {{"userMessage", "m"}, {"workspaceDir", 1}}).ok);
    // With no folder and no request, the refusals are shown to come before the file work as well
    // as before the backend run.
    EXPECT_FALSE(fs::exists(skills_dir()));
    EXPECT_TRUE(requests().empty());
}

// An absent or null workspaceDir adds no element to the vector, while an empty string adds an
// empty one. get_skill passes its name on unchecked, so "../not a name" reaches the backend
// although save_skill would refuse it.
TEST_F(SkillsTest, BackendCommandsSendTheirVectors) {
    reply_with(R"({"success":true,"data":[]})");
    // command, arguments, vector
    const std::vector<std::tuple<std::string, Json, Json>> cases = {
        {"list_skills", Json::object(), {"list-skills"}},
        {"list_skills", {{"workspaceDir", nullptr}}, {"list-skills"}},
        {"list_skills", {{"workspaceDir", ""}}, {"list-skills", ""}},
        {"list_skills", {{"workspaceDir", "/w"}}, {"list-skills", "/w"}},
        {"skill_rag_init", Json::object(), {"skill-rag-init"}},
        {"skill_rag_init", {{"workspaceDir", "/w"}}, {"skill-rag-init", "/w"}},
        {"get_skill", {{"name", "../not a name"}}, {"get-skill", "../not a name"}},
        {"get_skill", {{"name", "n"}, {"workspaceDir", "/w"}}, {"get-skill", "n", "/w"}},
        {"skill_rag_query", {{"userMessage", "hi"}}, {"skill-rag-query", "hi"}},
        {"skill_rag_query",
         {{"userMessage", ""}, {"workspaceDir", "/w"}},
         {"skill-rag-query", "", "/w"}},
        {"reload_mcp", Json::object(), {"mcp-reload"}},
        {"get_mcp_status", Json::object(), {"mcp-status"}},
        {"get_memory_health", Json::object(), {"memory-health"}},
        {"refresh_memory_health", Json::object(), {"memory-health-refresh"}},
    };
    for (const auto& [command, args, vector] : cases) {
        SCOPED_TRACE(command + " " + args.dump());
        // The log gathers requests, so it has to go before each case for the count of one below to
        // hold.
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        call(command, args);
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, vector);
        EXPECT_EQ(got[0].mode, "oneshot");
    }
}

// The limit lies between 2000 and 2001 characters: the first goes inline, the second through a
// file. The third size, 204800, is more than Linux usually accepts as a single program argument.
TEST_F(SkillsTest, ALongMessageIsStagedAndArrivesWhole) {
    reply_with(R"({"success":true,"data":{"skills":[],"xml":""}})");
    for (size_t size : {size_t{2000}, size_t{2001}, size_t{200 * 1024}}) {
        SCOPED_TRACE(size);
        std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
        const std::string message(size, 'm');
        auto a = call("skill_rag_query", {{"userMessage", message}, {"workspaceDir", "/w"}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        auto got = requests();
        ASSERT_EQ(got.size(), 1u);
        const std::string sent = got[0].args[1];
        if (size <= 2000) {
            EXPECT_EQ(sent, message);
        } else {
            // The prefix is 7 characters long, so substr(7) gives the path of the staging file.
            // That file is gone once the call returns, so its content can only be checked through
            // what the fake resolved during the run.
            EXPECT_EQ(sent.rfind("@qvmsg:", 0), 0u);
            EXPECT_EQ(got[0].resolved[1]["text"], message);
            EXPECT_FALSE(fs::exists(sent.substr(7))) << "the staging file goes after the call";
        }
        // Staging replaces element 1 alone; the workspace stays inline behind it.
        EXPECT_EQ(got[0].args[2], "/w");
    }
}

// Data that is present and not null wins, even beside "success": false, as the empty list shows.
// Without data the answer is the error text, or "Unknown error" when there is none. Skill entries
// are also shaped: a missing description or version becomes null, and the unknown key "extra" is
// dropped.
TEST_F(SkillsTest, SkillRepliesFollowTheDataRule) {
    const std::string entry =
        R"({"name":"n","source":"user","path":"/p","enabled":true,"eligible":false,"gate":{"b":1,"a":2},"extra":1})";
    // command, reply, ok, answer
    const std::vector<std::tuple<std::string, std::string, bool, Json>> cases = {
        {"list_skills", R"({"success":true,"data":[)" + entry + "]}", true,
         Json::parse(
             R"([{"name":"n","description":null,"version":null,"source":"user","path":"/p",)"
             R"("enabled":true,"eligible":false,"gate":{"a":2,"b":1}}])")},
        {"list_skills", R"({"success":false,"data":[],"error":"ignored"})", true, Json::array()},
        {"list_skills", R"({"success":true})", false, "Unknown error"},
        {"list_skills", R"({"success":true,"data":null})", false, "Unknown error"},
        {"list_skills", R"({"success":false,"data":null,"error":"Disk gone"})", false, "Disk gone"},
        {"skill_rag_init", R"({"success":true,"data":{"z":1,"a":[]}})", true,
         Json::parse(R"({"a":[],"z":1})")},
        {"skill_rag_init", R"({"success":true,"data":0})", true, 0},
        {"skill_rag_query", R"(  {"success":true,"data":{"skills":null,"xml":"<skills/>"}} )", true,
         Json::parse(R"({"skills":null,"xml":"<skills/>"})")},
        {"get_skill",
         R"({"success":true,"data":{"name":"n","source":"s","path":"p","enabled":true,"eligible":true,"gate":null,"frontmatter":{},"body":"B"}})",
         true,
         Json::parse(
             R"({"name":"n","description":null,"version":null,"source":"s","path":"p","enabled":true,)"
             R"("eligible":true,"gate":null,"frontmatter":{},"body":"B"})")},
    };
    for (const auto& [command, reply, ok, answer] : cases) {
        SCOPED_TRACE(command + " " + reply);
        reply_with(reply);
        // Each command gets the arguments it requires, since a refused call would never get as far
        // as the reply.
        auto a = call(command, command == "get_skill"         ? Json{{"name", "n"}}
                               : command == "skill_rag_query" ? Json{{"userMessage", "m"}}
                                                              : Json::object());
        EXPECT_EQ(a.ok, ok);
        EXPECT_EQ(a.value, answer);
    }
}

// The faults are text before or after the document, a missing, mistyped or repeated success flag,
// and data of the wrong shape. gate may be null but must be present, unlike description and
// version, which may be left out. The last two cases lack xml and frontmatter.
TEST_F(SkillsTest, UnreadableRepliesNameTheFault) {
    // reply, command
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"log line\n{\"success\":true,\"data\":[]}", "list_skills"},
        {R"({"success":true,"data":[]} trailing)", "list_skills"},
        {R"({"data":[]})", "list_skills"},
        {R"({"success":"yes","data":[]})", "list_skills"},
        {R"({"success":true,"success":true,"data":[]})", "list_skills"},
        {R"({"success":true,"data":[{"name":"n","source":"s","path":"p","enabled":true,"eligible":true}]})",
         "list_skills"},
        {R"({"success":true,"data":[{"name":"n","source":"s","path":"p","enabled":"true","eligible":true,"gate":1}]})",
         "list_skills"},
        {R"({"success":true,"data":{"skills":[]}})", "skill_rag_query"},
        {R"({"success":true,"data":{"name":"n","source":"s","path":"p","enabled":true,"eligible":true,"gate":1,"body":"b"}})",
         "get_skill"},
    };
    for (const auto& [reply, command] : cases) {
        SCOPED_TRACE(reply);
        reply_with(reply);
        auto a = call(command, command == "get_skill"         ? Json{{"name", "n"}}
                               : command == "skill_rag_query" ? Json{{"userMessage", "m"}}
                                                              : Json::object());
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value.get<std::string>().rfind("Failed to parse response: ", 0), 0u)
            << a.value.dump();
        // The message must also give a position in the reply; which line it names is not fixed
        // here.
        EXPECT_NE(a.value.get<std::string>().find(" at line "), std::string::npos)
            << a.value.dump();
    }
}

// For these four commands the whole reply is the answer, so "success": false with an error is
// still a successful call, and its unknown keys are kept.
TEST_F(SkillsTest, ReportsAreWholeDocumentsAndUnreadableOnesNameTheirOperation) {
    reply_with(R"( {"success":false,"error":"nothing","zeta":1} )");
    for (const char* command :
         {"reload_mcp", "get_mcp_status", "get_memory_health", "refresh_memory_health"}) {
        auto a = call(command);
        EXPECT_TRUE(a.ok) << command;
        EXPECT_EQ(a.value, Json::parse(R"({"error":"nothing","success":false,"zeta":1})"))
            << command;
    }
    // The object alone would be readable; the words after it make the whole reply invalid.
    reply_with(R"({"success":true} and more)");
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"reload_mcp", "Failed to parse mcp-reload response: "},
        {"get_mcp_status", "Failed to parse mcp-status response: "},
        {"get_memory_health", "Failed to parse memory-health response: "},
        {"refresh_memory_health", "Failed to parse memory-health-refresh response: "},
    };
    // The prefix carries the backend's operation name, such as mcp-reload, and not the router's
    // command name reload_mcp.
    for (const auto& [command, prefix] : cases) {
        auto a = call(command);
        ASSERT_FALSE(a.ok) << command;
        EXPECT_EQ(a.value.get<std::string>().rfind(prefix, 0), 0u) << a.value.dump();
    }
}

TEST_F(SkillsTest, TheServerListIsKeptAndNothingUnreadableIsReplaced) {
    // A missing configuration reads as an empty list and is not an error.
    EXPECT_EQ(call("get_mcp_servers").value, Json::array());
    // No data directory: the safe writer fails and nothing is created.
    auto no_dir = call("save_mcp_servers", {{"servers", Json::array()}});
    EXPECT_FALSE(no_dir.ok);
    EXPECT_EQ(no_dir.value.get<std::string>().rfind("Failed to write config: ", 0), 0u)
        << no_dir.value.dump();
    // Unlike save_skill, saving the servers does not create the data directory.
    EXPECT_FALSE(fs::exists(home_.data_dir()));

    fs::create_directories(home_.data_dir());
    const fs::path config = home_.data_dir() / "config.json";
    // Long enough that the safe writer's size rule never refuses these saves.
    write_file(config, R"({"activeBusinessId":"b","nested":{"z":1,"a":2},"notes":")" +
                           std::string(120, 'n') + "\"}");
    const Json servers =
        Json::parse(R"([{"id":"fs","command":"npx","args":["-y","x"],"env":{"B":"1","A":"2"}}])");
    auto saved = call("save_mcp_servers", {{"servers", servers}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value, Json("MCP servers saved"));
    // The list comes back just as it was given; the checks after it show that the document's other
    // keys outlive the save.
    EXPECT_EQ(call("get_mcp_servers").value, servers);
    auto doc = Json::parse(read_file(config));
    EXPECT_EQ(doc["activeBusinessId"], "b");
    EXPECT_EQ(doc["nested"], Json::parse(R"({"a":2,"z":1})"));
    // The file opens with a brace and a newline, so the indent of the first key starts at offset
    // 2. activeBusinessId comes first because it sorts before mcpServers, nested and notes.
    EXPECT_EQ(read_file(config).find("  \"activeBusinessId\": \"b\""), 2u)
        << "two spaces, keys sorted";
    // A null list is stored and read back as null, which differs from the empty array given for a
    // missing file.
    ASSERT_TRUE(call("save_mcp_servers", {{"servers", nullptr}}).ok);
    EXPECT_EQ(call("get_mcp_servers").value, Json(nullptr));

    // Text that is not JSON, small or large, and a folder in the file's place stay as they are.
    for (const std::string& bad : {std::string("{not json"), std::string(300, '#')}) {
        write_file(config, bad);
        auto refused = call("save_mcp_servers", {{"servers", Json::array()}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value.get<std::string>().rfind("Config safety: refusing to replace " +
                                                             config.string() +
                                                             ", which does not parse as JSON (",
                                                         0),
                  0u)
            << refused.value.dump();
        EXPECT_EQ(read_file(config), bad);
        // Reading is more lenient than saving: unparsable text gives an empty list, while the save
        // above refuses to touch it.
        EXPECT_EQ(call("get_mcp_servers").value, Json::array());
    }
    // The object takes 8 bytes and the padding 252, which makes the 260 in the message. It parses,
    // so the save gets as far as the safe writer, which refuses because the new document would be
    // far smaller.
    write_file(config, "{\"a\": 1}" + std::string(252, ' '));
    EXPECT_EQ(
        call("save_mcp_servers", {{"servers", Json::array()}})
            .value.get<std::string>()
            .rfind("Failed to write config: Config safety: refusing to overwrite 260 bytes with ",
                   0),
        0u);
    // Valid JSON, but an array has no place for the mcpServers key.
    write_file(config, "[1,2]");
    EXPECT_EQ(
        call("save_mcp_servers", {{"servers", 1}}).value,
        Json("Config safety: config.json does not hold a JSON object; mcpServers was not changed"));
    fs::remove(config);
    fs::create_directory(config);
    auto folder = call("save_mcp_servers", {{"servers", Json::array()}});
    EXPECT_EQ(folder.value, Json("Failed to read config: Is a directory"));
    // A file that cannot be read at all is reported by the getter too, in contrast to bad text,
    // which it answers with an empty list.
    EXPECT_EQ(call("get_mcp_servers").value, Json("Failed to read config: Is a directory"));
    EXPECT_TRUE(fs::is_directory(config));
}

}  // namespace
}  // namespace qv
