#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "files/dev_backup.hpp"
#include "shell_commands/dev_support.hpp"
#include "shell_commands/shell_commands_support.hpp"

namespace qv::shell_commands {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using EnvVars = std::map<std::string, std::optional<std::string>>;

// Every file under `root` with its content, paths relative to it.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = e.path().lexically_relative(root).generic_string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = testing::read_file(e.path());
    }
    return out;
}

class DevSupport : public ::testing::Test {
  protected:
    testing::TempHome home;
    fs::path appdata_root = home.path() / "roaming";
    fs::path data = home.data_dir();
    fs::path appdata = appdata_root / ".dravik";
    fs::path backup = data / "dev-backup";
    std::unique_ptr<testing::ScopedEnv> env = std::make_unique<testing::ScopedEnv>(
        EnvVars{{"APPDATA", appdata_root.string()}, {"DRAVIK_DEV", "1"}});
};

TEST(DevMode, OnlyTheOneCharacterOne) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1", true},     {"01", false}, {" 1", false},        {"1 ", false},
        {"true", false}, {"", false},   {std::nullopt, false}};
    for (const auto& [value, expected] : cases) {
        testing::ScopedEnv env(EnvVars{{"DRAVIK_DEV", value}});
        EXPECT_EQ(is_dev_mode(), expected) << value.value_or("(unset)");
    }
}

TEST(DevMode, PageCommandsWithALeadingZero) {
    testing::TempHome home;
    testing::write_file(home.data_dir() / "dev-backup" / "home" / "config.json", "{}");
    testing::write_file(home.data_dir() / "keep.txt", "mine");
    EnvVars env = {{"HOME", home.path().string()}, {"DRAVIK_DEV", "01"}};
    auto mode = testing::invoke("is_dev_mode", Json::object(), env);
    EXPECT_TRUE(mode.ok);
    EXPECT_EQ(mode.value, false);
    auto restore = testing::invoke("dev_restore_config", Json::object(), env);
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.value, "Dev mode not enabled");
    EXPECT_EQ(testing::read_file(home.data_dir() / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(home.data_dir() / "config.json"));
}

TEST_F(DevSupport, RestoreWithoutABackup) {
    fs::create_directories(data);
    auto r = dev_restore_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No dev backup found");
}

TEST_F(DevSupport, LegacyLayoutMergesIntoTheDataDirectory) {
    testing::write_file(backup / "config.json", "backup config");
    testing::write_file(backup / "agents" / "a.json", "agent");
    testing::write_file(data / "config.json", "current config");
    testing::write_file(data / "only-here.txt", "survives");
    ASSERT_TRUE(dev_restore_config());
    EXPECT_EQ(testing::read_file(data / "config.json"), "backup config");
    EXPECT_EQ(testing::read_file(data / "agents" / "a.json"), "agent");
    EXPECT_EQ(testing::read_file(data / "only-here.txt"), "survives");
    EXPECT_FALSE(fs::exists(appdata));
}

TEST_F(DevSupport, CurrentLayoutRestoresBothFoldersWithoutScratchFiles) {
    testing::write_file(backup / "home" / "config.json", "backup config");
    testing::write_file(backup / "home" / "logs" / "run.log", "log");
    testing::write_file(backup / "home" / "store.tmp", "scratch");
    testing::write_file(backup / "home" / "logs" / "db.lock", "lock");
    testing::write_file(backup / "home" / "nested" / "dev-backup" / "x", "nested backup");
    testing::write_file(backup / "appdata" / "state.json", "app state");
    testing::write_file(data / "config.json", "current config");
    testing::write_file(data / "stray" / "file", "goes");
    testing::write_file(appdata / "old.json", "goes too");
    testing::write_file(appdata / "dev-backup" / "kept", "kept");

    ASSERT_TRUE(dev_restore_config());
    auto restored = tree(data);
    for (auto it = restored.begin(); it != restored.end();) {
        it = it->first.rfind("dev-backup", 0) == 0 ? restored.erase(it) : std::next(it);
    }
    EXPECT_EQ(restored, (std::map<std::string, std::string>{{"config.json", "backup config"},
                                                            {"logs/", ""},
                                                            {"logs/run.log", "log"},
                                                            {"nested/", ""}}));
    EXPECT_TRUE(fs::exists(backup / "home" / "config.json"));
    EXPECT_EQ(tree(appdata),
              (std::map<std::string, std::string>{
                  {"dev-backup/", ""}, {"dev-backup/kept", "kept"}, {"state.json", "app state"}}));
}

TEST_F(DevSupport, HomeOnlyBackupLeavesRoamingFolderAlone) {
    testing::write_file(backup / "home" / "config.json", "backup config");
    testing::write_file(appdata / "old.json", "stays");
    ASSERT_TRUE(dev_restore_config());
    EXPECT_EQ(testing::read_file(data / "config.json"), "backup config");
    EXPECT_EQ(testing::read_file(appdata / "old.json"), "stays");
}

TEST_F(DevSupport, RestoreFailureNamesTheCopy) {
    testing::write_file(backup / "home" / "config.json", "backup config");
    testing::write_file(backup / "appdata" / "state.json", "app state");
    // A file where the roaming folder should be.
    testing::write_file(appdata_root, "not a folder");
    auto r = dev_restore_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to create appdata .dravik: ", 0), 0u) << r.error();
    EXPECT_EQ(testing::read_file(data / "config.json"), "backup config");
}

TEST_F(DevSupport, ResetEmptiesBothFoldersButKeepsTheBackups) {
    testing::write_file(backup / "home" / "config.json", "backup");
    testing::write_file(data / "config.json", "x");
    testing::write_file(data / "deep" / "er" / "file", "x");
    testing::write_file(appdata / "state.json", "x");
    testing::write_file(appdata / "dev-backup" / "kept", "kept");
    // A link to a folder outside: the link goes, what it points at stays.
    fs::path outside = home.path() / "outside";
    testing::write_file(outside / "precious", "keep me");
    fs::create_directory_symlink(outside, data / "link");
    {
        testing::ScopedEnv off(EnvVars{{"DRAVIK_DEV", std::nullopt}});
        ASSERT_TRUE(reset_app_data());
    }
    EXPECT_EQ(tree(data),
              (std::map<std::string, std::string>{{"dev-backup/", ""},
                                                  {"dev-backup/home/", ""},
                                                  {"dev-backup/home/config.json", "backup"}}));
    EXPECT_EQ(tree(appdata), (std::map<std::string, std::string>{{"dev-backup/", ""},
                                                                 {"dev-backup/kept", "kept"}}));
    EXPECT_EQ(testing::read_file(outside / "precious"), "keep me");
}

TEST_F(DevSupport, ResetWithNeitherFolderCreatesNothing) {
    auto r = testing::invoke("reset_app_data", Json::object(),
                             {{"HOME", home.path().string()}, {"APPDATA", appdata_root.string()}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_FALSE(fs::exists(appdata));
    // qv-invoke itself may write its logs under the data directory; nothing
    // else appears there.
    for (auto& [name, _] : tree(data)) EXPECT_EQ(name.rfind("logs", 0), 0u) << name;
}

TEST(DevBackupCopy, FailureTexts) {
    fs::path dir = testing::make_temp_dir("qv-copy-");
    testing::write_file(dir / "file", "x");
    auto mkdir = files::copy_dir_filtered(dir, dir / "file" / "sub");
    ASSERT_FALSE(mkdir);
    EXPECT_EQ(mkdir.error(), "mkdir " + (dir / "file" / "sub").string() + ": Not a directory");

    auto readdir = files::copy_dir_filtered(dir / "missing", dir / "target");
    ASSERT_FALSE(readdir);
    EXPECT_EQ(readdir.error(),
              "readdir " + (dir / "missing").string() + ": No such file or directory");

    // A folder where the file should go.
    testing::write_file(dir / "src" / "a.json", "x");
    fs::create_directories(dir / "dst" / "a.json" / "inside");
    auto copy = files::copy_dir_filtered(dir / "src", dir / "dst");
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().rfind("copy " + (dir / "src" / "a.json").string() +
                                     " \xE2\x86\x92 " +
                                     (dir / "dst" / "a.json").string() + ": ",
                                 0),
              0u)
        << copy.error();
    fs::remove_all(dir);
}

// A link is copied as what it points to; a folder reached again through a
// link (a link back into the tree) is left out, so the copy ends.
TEST(DevBackupCopy, LinksAreCopiedAsWhatTheyPointTo) {
    fs::path dir = testing::make_temp_dir("qv-copy-");
    testing::write_file(dir / "outside" / "secret", "s");
    testing::write_file(dir / "src" / "real", "r");
    fs::create_directory_symlink(dir / "outside", dir / "src" / "dirlink");
    fs::create_directory_symlink(dir / "src", dir / "src" / "loop");
    // A link standing where a file is copied is replaced, not written through.
    testing::write_file(dir / "victim", "untouched");
    fs::create_directories(dir / "dst");
    fs::create_symlink(dir / "victim", dir / "dst" / "real");
    ASSERT_TRUE(files::copy_dir_filtered(dir / "src", dir / "dst"));
    EXPECT_EQ(tree(dir / "dst"),
              (std::map<std::string, std::string>{{"dirlink/", ""}, {"dirlink/secret", "s"}, {"real", "r"}}));
    EXPECT_FALSE(fs::is_symlink(dir / "dst" / "dirlink"));
    EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");
    fs::remove_all(dir);
}

TEST(SupportDeviceInfo, DescribesThisMachine) {
    auto r = testing::invoke("support_device_info", Json::object());
    ASSERT_TRUE(r.ok);
    auto uname = testing::run_program({"uname", "-m"});
    EXPECT_EQ(r.value["platform"], "linux");
    EXPECT_EQ(r.value["architecture"].get<std::string>() + "\n", uname.out);
    EXPECT_EQ(r.value["appVersion"], QV_APP_VERSION);
    auto release = testing::run_program({"uname", "-r"});
    EXPECT_NE(
        r.value["osVersion"].get<std::string>().find(release.out.substr(0, release.out.size() - 1)),
        std::string::npos)
        << r.value;
    EXPECT_EQ(r.value.size(), 4u);
}

TEST(FrontendDiagnostic, WritesTheLineAndRecordsLifecycleMessages) {
    testing::TempHome home;
    EnvVars env = {{"HOME", home.path().string()}};
    const std::string lifecycle = R"({"kind":"ui-lifecycle","stage":"mounted"})";
    auto r = testing::invoke("frontend_diagnostic_log", {{"message", lifecycle}}, env);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_NE(r.err_output.find("[frontend-diagnostic] " + lifecycle + "\n"), std::string::npos);
    for (auto other : {"not json", "[1,2]", R"({"kind":"startup-assets"})", R"({"stage":"x"})"}) {
        auto o = testing::invoke("frontend_diagnostic_log", {{"message", other}}, env);
        EXPECT_EQ(o.value, nullptr);
        EXPECT_NE(o.err_output.find(std::string("[frontend-diagnostic] ") + other + "\n"),
                  std::string::npos);
    }
    // 4001 characters, the last of them two bytes long.
    std::string longer = std::string(3999, 'a') + "\xC3\xA9" + "z";
    auto cut = testing::invoke("frontend_diagnostic_log", {{"message", longer}}, env);
    EXPECT_NE(cut.err_output.find("[frontend-diagnostic] " + longer.substr(0, 4001) + "\n"),
              std::string::npos);

    std::string log = testing::read_file(home.data_dir() / "logs" / "app-lifecycle.jsonl");
    size_t count = 0;
    for (size_t at = 0; (at = log.find("\"event\":\"ui-lifecycle\"", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_NE(log.find(R"("details":{"kind":"ui-lifecycle","stage":"mounted"})"), std::string::npos)
        << log;
}

TEST(OpenUrl, OnlyWebAndMailLinksReachTheOpener) {
    fs::path dir = testing::make_temp_dir("qv-open-");
    fs::path opened = dir / "opened.txt";
    testing::write_file(dir / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    EnvVars env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "no url at all",
                     "ftp://example.com/x", "smb://host/share", "-https://x", ""}) {
        auto r = testing::invoke("open_url", {{"url", url}}, env);
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.value, "Failed to open URL: only http, https and mailto links can be opened")
            << url;
    }
    for (auto url :
         {"https://example.com/a?b=c d", "HTTP://example.com", "mailto:help@example.com"}) {
        auto r = testing::invoke("open_url", {{"url", url}}, env);
        EXPECT_TRUE(r.ok) << url << " " << r.value;
    }
    // The opener runs in the background.
    std::string got;
    for (int i = 0; i < 600; ++i) {
        got = testing::read_file(opened);
        if (std::count(got.begin(), got.end(), '\n') >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(
        got.size(),
        std::string("https://example.com/a?b=c d\nHTTP://example.com\nmailto:help@example.com\n")
            .size());
    EXPECT_NE(got.find("https://example.com/a?b=c d\n"), std::string::npos);
    EXPECT_NE(got.find("mailto:help@example.com\n"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::shell_commands
