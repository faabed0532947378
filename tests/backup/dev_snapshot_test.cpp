/*
 * Tests the developer snapshot, a filtered copy of the data directory and of a second folder under
 * APPDATA, kept in dev-backup inside the data directory. Most checks run the program once per
 * command, so what one command knows of an earlier one has to come from disk. The cases cover the
 * environment switch that turns the feature on, the filtering and replacing of snapshots, and the
 * older folder layout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "backup/dev_snapshot.hpp"
#include "tools/support/test_env.hpp"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// Like a directory listing with contents: folders end in "/" and map to an empty string. Paths
// that contain "logs" anywhere are dropped, so test files must not use that word in their names. A
// link appears only as "->", without its target.
std::map<std::string, std::string> files_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        // The lifecycle log of each program run.
        if (rel.find("logs") != std::string::npos) continue;
        // Tested before is_directory(), which would follow the link and report a folder.
        if (it->is_symlink()) out[rel] = "->";
        else if (it->is_directory()) out[rel + "/"] = "";
        else out[rel] = qv::testing::read_file(it->path());
    }
    return out;
}

// Points both HOME and APPDATA into the temporary home, overriding the caller's values, so a run
// finds its two source folders there.
json call(const qv::testing::TempHome& home, const std::string& command, Env env) {
    env["HOME"] = home.path().string();
    env["APPDATA"] = (home.path() / "roaming").string();
    auto r = qv::testing::run_program({QV_INVOKE, command, "{}"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

TEST(DevSnapshot, OnlyInDeveloperMode) {
    // Only the exact text "1" switches the feature on: "true", a leading space, an empty value and
    // an unset variable all leave it off.
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        qv::testing::TempHome home;
        qv::testing::write_file(home.data_dir() / "config.json", "{}");
        const Env env = {{"DRAVIK_DEV", c.value}};
        const std::string label = c.value ? "'" + *c.value + "'" : "unset";
        if (c.on) {
            // The order matters: the first two calls need a home without a snapshot, the third
            // makes one, and the rest must find it.
            EXPECT_EQ(call(home, "dev_has_backup", env), json({{"ok", false}})) << label;
            EXPECT_EQ(call(home, "dev_backup_info", env), json({{"ok", {{"exists", false}}}})) << label;
            EXPECT_EQ(call(home, "dev_backup_config", env), json({{"ok", nullptr}})) << label;
            EXPECT_EQ(call(home, "dev_has_backup", env), json({{"ok", true}})) << label;
            json info = call(home, "dev_backup_info", env);
            EXPECT_EQ(info["ok"]["exists"], true) << label;
            // The snapshot was made just now, so a lower bound in Unix seconds is all that can be
            // fixed.
            EXPECT_GT(info["ok"]["modifiedUnix"].get<long long>(), 1600000000) << label;
        } else {
            // In this process: the same bodies, without a program run each.
            if (c.value) setenv("DRAVIK_DEV", c.value->c_str(), 1);
            else unsetenv("DRAVIK_DEV");
            // With the mode off this query answers a plain false, while the other two return an
            // error.
            EXPECT_FALSE(dev_has_backup()) << label;
            auto info = dev_backup_info();
            ASSERT_FALSE(info) << label;
            EXPECT_EQ(info.error(), "Dev mode not enabled") << label;
            auto made = dev_backup_config();
            ASSERT_FALSE(made) << label;
            EXPECT_EQ(made.error(), "Dev mode not enabled") << label;
            // The refused call must not even have created the snapshot folder.
            EXPECT_FALSE(fs::exists(home.data_dir() / "dev-backup")) << label;
            unsetenv("DRAVIK_DEV");
        }
    }
}

// Takes two snapshots with a deletion in between, then compares the whole result, so skipped names
// and stale files are caught by the same check.
TEST(DevSnapshot, CopiesBothFoldersFilteredAndReplacesTheOldSnapshot) {
    qv::testing::TempHome home;
    const fs::path data = home.data_dir();
    const Env on = {{"DRAVIK_DEV", "1"}};
    const fs::path roaming = home.path() / "roaming" / ".dravik";
    qv::testing::write_file(data / "config.json", "{}");
    qv::testing::write_file(data / "gone-later.txt", "x");
    qv::testing::write_file(data / "sub" / "a.lock", "l");
    qv::testing::write_file(data / "sub" / "b.tmp", "t");
    qv::testing::write_file(data / "sub" / "c.TMP", "kept");
    // A folder called dev-backup is skipped at this depth too. The snapshot itself lies in such a
    // folder inside the data directory, and copying it would nest each snapshot in the next.
    qv::testing::write_file(data / "sub" / "dev-backup" / "nested", "n");
    qv::testing::write_file(roaming / "window.json", "w");
    // A link to a folder outside is copied as a folder; a link cycle ends.
    qv::testing::write_file(home.path() / "elsewhere" / "e.txt", "e");
    fs::create_directory_symlink(home.path() / "elsewhere", data / "linked");
    // Leads back to the data directory; it must end the walk there and leave no entry, not even an
    // empty folder.
    fs::create_directory_symlink(data, data / "sub" / "cycle");
    ASSERT_EQ(call(home, "dev_backup_config", on), json({{"ok", nullptr}}));
    fs::remove(data / "gone-later.txt");
    // The second snapshot must not contain gone-later.txt, which shows that the old copy is
    // replaced and not merged into.
    ASSERT_EQ(call(home, "dev_backup_config", on), json({{"ok", nullptr}}));

    // home/ comes from the data directory and appdata/ from the .dravik folder under APPDATA. The
    // .lock and .tmp files are filtered out, but c.TMP stays because the suffix is compared with
    // its case.
    EXPECT_EQ(files_of(data / "dev-backup"),
              (std::map<std::string, std::string>{{"home/", ""},
                                                  {"home/config.json", "{}"},
                                                  {"home/linked/", ""},
                                                  {"home/linked/e.txt", "e"},
                                                  {"home/sub/", ""},
                                                  {"home/sub/c.TMP", "kept"},
                                                  {"appdata/", ""},
                                                  {"appdata/window.json", "w"}}));
}

// In the older layout config.json lies directly in dev-backup, without a home folder between them.
TEST(DevSnapshot, TheLegacyLayoutIsRecognised) {
    qv::testing::TempHome home;
    const Env on = {{"DRAVIK_DEV", "1"}};
    const fs::path legacy = home.data_dir() / "dev-backup" / "config.json";
    qv::testing::write_file(legacy, "{}");
    // File times use their own clock, whose epoch may differ from the Unix one, so the fixed
    // second is converted before it is set.
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1622505600}});
    fs::last_write_time(legacy, when);
    EXPECT_EQ(call(home, "dev_has_backup", on), json({{"ok", true}}));
    // Gives back exactly the second set above, so the time is read from the legacy file.
    EXPECT_EQ(call(home, "dev_backup_info", on), json({{"ok", {{"exists", true}, {"modifiedUnix", 1622505600}}}}));
    // The current layout wins once it is there.
    fs::create_directories(home.data_dir() / "dev-backup" / "home");
    json info = call(home, "dev_backup_info", on);
    EXPECT_GT(info["ok"]["modifiedUnix"].get<long long>(), 1622505600);
}

}  // namespace
}  // namespace qv::backup
