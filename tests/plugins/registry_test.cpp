// The registry file: the load cases, the layout a save writes, the
// temporary file and the failures of putting it in place.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "plugins/registry.hpp"
#include "plugins_fixture.hpp"
#include "util/utc_time.hpp"

namespace qv::plugins {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Each test gets a new temporary home, and file() spells out the registry's place in it
// independently of the code under test.
class RegistryTest : public ::testing::Test {
  protected:
    fs::path file() const { return home_.data_dir() / "plugins" / "registry.json"; }
    testing::TempHome home_;
};

TEST_F(RegistryTest, NoFileLoadsEmptyAndTheFirstSaveMakesTheFolders) {
    auto r = load_plugin_registry();
    EXPECT_EQ(r.version, 1u);
    EXPECT_TRUE(r.plugins.empty());
    // Checked between load and save: loading must not create the data folder, so the folders seen
    // later come from the save.
    ASSERT_FALSE(fs::exists(home_.data_dir()));
    ASSERT_TRUE(save_plugin_registry(r));
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"plugins\": {}\n}\n");
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(RegistryTest, EntriesAreWrittenInIdOrderWithEveryKey) {
    // The input is out of order on purpose: plugins stands before version and zeta before alpha.
    // It also mixes the two entry forms, an object without the agent keys and an array of five
    // values. The save brings both to the same full object form, keeps version 7 and leaves the
    // leading space of " Bo" alone.
    write_file(file(), R"({"plugins":{"zeta":{"enabled":false,"installedAt":5,"version":"2"},)"
                       R"("alpha":["1",7,true,"selected",["Ann"," Bo"]]},"version":7})");
    auto r = load_plugin_registry();
    EXPECT_EQ(r.version, 7u);
    ASSERT_EQ(r.plugins.size(), 2u);
    // operator[] would insert a missing id, so the size is asserted first.
    EXPECT_EQ(r.plugins["zeta"].agent_access, "all");
    ASSERT_TRUE(save_plugin_registry(r));
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"version\": 7,\n"
              "  \"plugins\": {\n"
              "    \"alpha\": {\n"
              "      \"version\": \"1\",\n"
              "      \"installedAt\": 7,\n"
              "      \"enabled\": true,\n"
              "      \"agentAccess\": \"selected\",\n"
              "      \"agentNames\": [\n"
              "        \"Ann\",\n"
              "        \" Bo\"\n"
              "      ]\n"
              "    },\n"
              "    \"zeta\": {\n"
              "      \"version\": \"2\",\n"
              "      \"installedAt\": 5,\n"
              "      \"enabled\": false,\n"
              "      \"agentAccess\": \"all\",\n"
              "      \"agentNames\": []\n"
              "    }\n"
              "  }\n"
              "}\n");
}

TEST_F(RegistryTest, LoadCasesAsATable) {
    // The smallest entry that reads: version, installedAt and enabled are required, while the
    // agent keys may be absent. In the array form that means three to five values, so ["1",3,true]
    // loads and lists of two or six do not. One bad entry empties the whole registry, and a null
    // agentAccess is not taken as absent.
    const std::string good =
        R"({"version":1,"plugins":{"p":{"version":"1","installedAt":3,"enabled":true}}})";
    // file text, entries it yields (0 for the empty registry)
    const std::vector<std::tuple<std::string, std::size_t>> cases = {
        {good, 1},
        {"  " + good + "\r\n\t", 1},
        {R"({"version":1,"plugins":{}})", 0},
        {R"({"version":1,"plugins":{"p":{"version":"1","enabled":true}}})", 0},
        {R"({"version":1,"plugins":{"p":{"version":"1","installedAt":-3,"enabled":true}}})", 0},
        {R"({"version":1,"plugins":{"p":{"version":"1","installedAt":3.5,"enabled":true}}})", 0},
        {R"({"version":1,"plugins":{"p":{"version":"1","installedAt":3,"enabled":true,"agentAccess":null}}})",
         0},
        {R"({"version":1.0,"plugins":{}})", 0},
        {R"({"plugins":{}})", 0},
        {R"([1,{}])", 0},
        {R"([1,{},3])", 0},
        {R"({"version":1,"plugins":{"p":["1",3]}})", 0},
        {R"({"version":1,"plugins":{"p":["1",3,true,"all",[],6]}})", 0},
        {R"({"version":1,"plugins":{"p":["1",3,true]}})", 1},
        {"\xEF\xBB\xBF" + good, 0},
        {good + "x", 0},
        {std::string("{\"version\":1,\"plugins\":{\"p\":{\"version\":\"\xff\",\"installedAt\":3,"
                     "\"enabled\":true}}}"),
         0},
        {"", 0},
    };
    for (const auto& [text, entries] : cases) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        auto r = load_plugin_registry();
        EXPECT_EQ(r.plugins.size(), entries);
        // A text that does not read must fall back to version 1 as well as to no plugins. The row
        // with an empty plugins object gives the same result by reading normally, so it cannot be
        // told from a failure here.
        if (entries == 0) {
            EXPECT_EQ(r.version, 1u);
        }
    }
    // A repeated plugin id is allowed and the last one wins, unlike a repeated field in a plugin
    // manifest, which is a fault.
    write_file(file(),
               R"({"version":1,"plugins":{"p":{"version":"old","installedAt":1,"enabled":true},)"
               R"("p":{"version":"new","installedAt":2,"enabled":false}}})");
    auto r = load_plugin_registry();
    ASSERT_EQ(r.plugins.count("p"), 1u);
    EXPECT_EQ(r.plugins["p"].version, "new");
    EXPECT_EQ(r.plugins["p"].installed_at, 2u);
}

TEST_F(RegistryTest, AFolderAtTheRegistryPathLeavesTheNewRegistryInTheTemporaryFile) {
    // A file cannot be renamed over a folder, so the save gets as far as writing the temporary
    // file and fails at the last step.
    fs::create_directories(file());
    PluginRegistry r;
    r.plugins["p"] = RegistryEntry{"1", 9, true, "all", {}};
    auto saved = save_plugin_registry(r);
    ASSERT_FALSE(saved);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(saved.error().rfind("Failed to replace plugin registry: ", 0), 0u) << saved.error();
    EXPECT_EQ(read_file(file().string() + ".tmp"), registry_text(r));
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(RegistryTest, AStaleTemporaryFileOrALinkThereIsReplacedNeverFollowed) {
    const fs::path tmp = file().string() + ".tmp";
    write_file(tmp, "stale stale stale");
    PluginRegistry r;
    ASSERT_TRUE(save_plugin_registry(r));
    EXPECT_EQ(read_file(file()), registry_text(r));
    // Its absence also clears the way for create_symlink below, which fails if the name is taken.
    EXPECT_FALSE(fs::exists(tmp));

    const fs::path victim = home_.path() / "victim.txt";
    write_file(victim, "keep me");
    fs::create_symlink(victim, tmp);
    // Makes the second text differ from the first, so the comparison below cannot pass on what the
    // earlier save left behind.
    r.version = 3;
    ASSERT_TRUE(save_plugin_registry(r));
    // Had the save opened the temporary name for writing as it stood, the bytes would have gone
    // through the link into this file.
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(file()), registry_text(r));
}

TEST_F(RegistryTest, AFileThatDoesNotReadIsKeptAsideBeforeASaveReplacesIt) {
    // The entry lacks installedAt and enabled, so the load yields an empty registry, and saving
    // that would otherwise lose the old content.
    write_file(file(), "{\"version\":1,\"plugins\":{\"p\":{\"version\":\"1\"}}}");
    const std::string old = read_file(file());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_plugin_registry(load_plugin_registry()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        if (e.path().filename().string().rfind("registry.json.corrupt-", 0) == 0)
            aside.push_back(e.path());
    // Asserted because aside[0] is used next.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), old);
    // The whole captured text is compared, so load and save together print exactly this one line.
    EXPECT_EQ(err, "Plugin registry did not read; kept it as " + aside[0].string() + "\n");
    // A good file is simply replaced; nothing more goes aside.
    ASSERT_TRUE(save_plugin_registry(load_plugin_registry()));
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        count += e.path().filename().string().rfind("registry.json.corrupt-", 0) == 0;
    EXPECT_EQ(count, 1u);
}

TEST_F(RegistryTest, AnEarlierCopyAsideIsNeverReplaced) {
    // Copies for this second and the next few already stand there.
    std::vector<std::string> stamps;
    // The save reads the clock itself, perhaps a second or more later than this, so four seconds
    // in a row are occupied to cover the one it will use.
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 4; ++s) {
        std::string out;
        // The first 19 characters are YYYY-MM-DDThh:mm:ss. Without the dashes and colons, and with
        // Z added, they become YYYYMMDDThhmmssZ, the stamp in the names of copies.
        for (char c : util::rfc3339_utc(now + std::chrono::seconds(s)).substr(0, 19))
            if (c != '-' && c != ':') out += c;
        stamps.push_back(out + "Z");
        write_file(file().string() + ".corrupt-" + stamps.back(), "earlier " + std::to_string(s));
    }
    write_file(file(), "broken");
    ::testing::internal::CaptureStderr();
    // Nothing is loaded first, so the save itself has to notice that the file in place does not
    // read.
    ASSERT_TRUE(save_plugin_registry(PluginRegistry{}));
    ::testing::internal::GetCapturedStderr();
    bool found = false;
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(read_file(file().string() + ".corrupt-" + stamps[s]),
                  "earlier " + std::to_string(s));
        // When the stamped name is taken, the copy gets "-1" after it. Which of the four seconds
        // applies depends on the clock, so finding it under one of them is enough, while all four
        // earlier copies must be unchanged.
        const fs::path next = file().string() + ".corrupt-" + stamps[s] + "-1";
        if (fs::exists(next)) {
            EXPECT_EQ(read_file(next), "broken");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qv::plugins
