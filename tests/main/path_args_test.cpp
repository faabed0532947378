// Every page argument that names a file or folder refuses a NUL before the
// command looks at the name: the system would read the name only up to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::router {
namespace {

using Json = nlohmann::json;

// One command with one bad argument. A command that takes two names has two rows, so the NUL is
// tried in each of them while the other stays valid.
struct PathCase {
    std::string command;
    std::string key;  // the argument that carries the NUL
    Json args;        // the others, valid, so decoding reaches it
};

// The exact text matters: a command may also fail because a file is missing or of the wrong type,
// and only this wording shows that the NUL was the reason.
std::string refusal(const std::string& key) {
    return "The path in `" + key + "` holds a NUL character";
}

class PathArguments : public ::testing::Test {
  protected:
    void SetUp() override {
        secret_ = (home_.path() / "secret.txt").string();
        testing::write_file(secret_, "the secret\n");
        dir_ = home_.path().string();
    }

    // The name of a file that exists, then the NUL, then what makes a check
    // on the whole text pass.
    std::string with_nul(const std::string& tail) const {
        // The NUL is added as a counted string, since a "\0" literal would be read as empty text.
        // With the tail .png the whole text ends like an image name, while a C call given its
        // pointer would open secret.txt.
        return secret_ + std::string(1, '\0') + tail;
    }

    std::vector<PathCase> cases() const {
        // The companion arguments name a folder and a file that exist, so a row cannot fail merely
        // because its other path is missing.
        const Json dir = dir_;
        const Json file = secret_;
        return {
            {"fs_read_text_file", "path", {}},
            {"fs_write_text_file", "path", {{"content", "x"}}},
            {"fs_write_binary_file", "path", {{"bytes", Json::array({1})}}},
            {"fs_read_image_data_url", "path", {}},
            {"fs_list_dir", "path", {}},
            {"fs_create_folder", "parentPath", {{"name", "n"}}},
            {"fs_create_folder", "name", {{"parentPath", dir}}},
            {"fs_delete_item", "path", {}},
            {"fs_copy_file", "srcPath", {{"destDir", dir}}},
            {"fs_copy_file", "destDir", {{"srcPath", file}}},
            {"fs_move_item", "srcPath", {{"destDir", dir}}},
            {"fs_move_item", "destDir", {{"srcPath", file}}},
            {"fs_rename_item", "path", {{"newName", "n"}}},
            {"fs_rename_item", "newName", {{"path", file}}},
            {"fs_search", "root", {{"query", "secret"}}},
            {"scan_updates_source", "path", {}},
            {"git_get_changelog", "repoPath", {}},
            {"download_source_pack_file", "destination", {{"url", "https://127.0.0.1:9/pack.zip"}}},
            {"reveal_media_file", "path", {}},
            {"list_project_folders", "workspaceDir", {}},
            {"scaffold_project", "workspaceDir", {{"projectName", "p"}}},
            {"scaffold_project", "projectName", {{"workspaceDir", dir}}},
            {"heartbeat_init", "workspaceDir", {}},
            {"set_ollama_models_path", "path", {}},
            {"list_skills", "workspaceDir", {}},
            {"get_skill", "workspaceDir", {{"name", "weather"}}},
            {"skill_rag_init", "workspaceDir", {}},
            {"skill_rag_query", "workspaceDir", {{"userMessage", "hi"}}},
            {"get_business_profile", "targetDir", {}},
            {"save_business_profile", "targetDir", {{"content", "x"}}},
            {"send_agent_message",
             "workingDirectory",
             {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}}},
            {"send_agent_message_stream",
             "workingDirectory",
             {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}}},
            {"news_scan_agent_message",
             "workingDirectory",
             {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}}},
            {"pick_folder_dialog", "defaultPath", {}},
            {"pick_file_dialog", "defaultPath", {}},
            {"pick_source_pack_save_path", "defaultFilename", {}},
        };
    }

    // GoogleTest builds a new fixture for each test, so the home and the secret file are fresh
    // every time and a test cannot see what another one changed.
    testing::TempHome home_;
    std::string secret_, dir_;
};

TEST_F(PathArguments, EveryCommandTakingAPathRefusesANulInIt) {
    const CommandTable& table = command_table();
    for (const auto& c : cases()) {
        // The empty braces in the table make a null value, which is turned into an object before
        // the tested key is added.
        Json args = c.args.is_null() ? Json::object() : c.args;
        args[c.key] = with_nul(".png");
        bool routed = false;
        auto r = testing::call_command(table, c.command, args, &routed);
        // A misspelt or dropped command would be refused as well, so the row first has to prove
        // that the table knows the name.
        ASSERT_TRUE(routed) << c.command;
        EXPECT_FALSE(r.ok) << c.command << " " << c.key;
        EXPECT_EQ(r.value, refusal(c.key)) << c.command << " " << c.key;
    }
    // Nothing was written, moved, renamed or deleted through the shortened name.
    EXPECT_EQ(testing::read_file(secret_), "the secret\n");
}

TEST_F(PathArguments, ListsAndRequestMembersAreCheckedToo) {
    const CommandTable& table = command_table();
    // The image list: the type check on the whole text would pass, and the
    // file read would be secret.txt.
    auto r = testing::call_command(
        table, "agent_dispatch_structured_with_images",
        {{"agentId", "a1"}, {"task", "look"}, {"imagePaths", Json::array({with_nul(".png")})}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, refusal("imagePaths"));
    // A good entry comes first here, so checking only the head of the list would not be enough.
    // The message names the list, not the position in it.
    r = testing::call_command(table, "agent_dispatch_structured_with_images",
                              {{"agentId", "a1"},
                               {"task", "look"},
                               {"imagePaths", Json::array({"/tmp/a.png", with_nul(".png")})}});
    EXPECT_EQ(r.value, refusal("imagePaths"));

    // The path sits one level down, inside req, and the refusal names the inner member output_dir.
    r = testing::call_command(table, "website_build",
                              {{"req",
                                {{"template_id", "blank"},
                                 {"output_dir", with_nul("site")},
                                 {"tokens", Json::object()}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, refusal("output_dir"));
    // The length 7 covers five letters, the NUL and the x; without it the string would end at
    // blank, a valid id in form. This argument is an id and not a path, so its own rule answers
    // with its own words.
    r = testing::call_command(table, "get_website_template_manifest",
                              {{"templateId", std::string("blank\0x", 7)}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid template id");
}

TEST_F(PathArguments, TheSystemFileBehindANulIsNeverAnswered) {
    // Eleven characters of path, the NUL and three of ending make 15. The ending looks like a
    // Markdown file, yet the system would open the part before the NUL.
    auto r = testing::call_command(command_table(), "scan_updates_source",
                                   {{"path", std::string("/etc/passwd\0.md", 15)}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, refusal("path"));
}

// The counterpart to the refusals: a check that rejected too much would pass the tests above but
// fail here, where a plain name must still return the file's content.
TEST_F(PathArguments, NamesWithoutANulAndAbsentOptionalsStillReachTheCommand) {
    const CommandTable& table = command_table();
    auto r = testing::call_command(table, "fs_read_text_file", {{"path", secret_}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "the secret\n");
    // A null optional is absent, not a path.
    r = testing::call_command(table, "get_business_profile", {{"targetDir", nullptr}});
    // Whether the command then succeeds is left open; the test only rules out that null is taken
    // for a path with a NUL in it.
    EXPECT_NE(r.value, refusal("targetDir"));
    // The type rule still comes first and keeps its own words.
    r = testing::call_command(table, "fs_read_text_file", {{"path", 5}});
    EXPECT_EQ(r.value,
              "invalid args `path` for command `fs_read_text_file`: invalid type: integer `5`, "
              "expected a string");
}

}  // namespace
}  // namespace qv::router
