// Leftovers of writers that were killed: recognised by name, removed only
// when the writer is gone and the file is this user's own regular file.
#include "main/leftover_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/support/test_env.hpp"

namespace qv::startup {
namespace {
namespace fs = std::filesystem;

// Far above any pid the kernel hands out, so never a running process.
constexpr std::uint32_t kGone = 999999999;

// temp_file_writer returns the pid found in a name, and its place depends on the form. In
// config.json.tmp.4242.3 it is the first of the two trailing numbers, in
// qvmsg_1765950000000_4242_9.txt the middle one of three, and in qv_team_task_77_1_2.tmp the first
// of the last three, so a purpose may hold underscores of its own.
TEST(LeftoverFiles, NamesOfOurTemporaries) {
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::optional<std::uint32_t> writer;
    };
    // An empty writer means the name must be left alone. The refused rows drop a number, change
    // the base name or add text around a known form. A pid of 0 is refused too, and so is
    // 99999999999, which lies above the 32-bit limit of 4294967295.
    const std::vector<Case> cases = {
        {"config.json.tmp.4242.3", 4242},
        {"personality.md.tmp.17.1", 17},
        {"user-profile.md.tmp.17.2", 17},
        {"wallets.json.tmp.4242.3", 4242},
        {"businesses.json.tmp.4242.12", 4242},
        {"trading-limits.json.tmp.4242.1", 4242},
        {"calendar-entries.json.tmp.4242.7", 4242},
        {"qvmsg_1765950000000_4242_9.txt", 4242},
        {"qv_dispatch_4242_1765950000000000000_0.tmp", 4242},
        {"qv_team_task_77_1_2.tmp", 77},  // a purpose with '_'
        {"config.json.tmp." + me + ".1", static_cast<std::uint32_t>(::getpid())},
        // Not ours, or not the writers' form.
        {"config.json", std::nullopt},
        {"config.json.tmp", std::nullopt},
        {"config.json.tmp.4242", std::nullopt},
        {"config.json.tmp.x.1", std::nullopt},
        {"config.json.tmp.0.1", std::nullopt},
        {"config.json.tmp.99999999999.1", std::nullopt},
        {"other.json.tmp.4242.1", std::nullopt},
        {"wallets.json.tmp.4242", std::nullopt},
        {"xwallets.json.tmp.4242.1", std::nullopt},
        {"calendar-entries.json.4242.7.tmp", std::nullopt},
        {"qvmsg_1_4242.txt", std::nullopt},
        {"qvmsg_1_4242_9.txt.bak", std::nullopt},
        {"qv_4242_1_2.tmp", std::nullopt},
        {"notes.md", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_file_writer(c.name), c.writer) << c.name;
}

// Each kept entry misses the conditions for removal in one respect: the pid still runs, the entry
// is a link or a folder, the owner is another user, or the name is not a temporary's. One call
// covers both folders, so these conditions are tested side by side with files that must go.
TEST(LeftoverFiles, OnlyOwnFilesOfGoneWritersAreRemoved) {
    testing::TempHome home;
    const fs::path data = home.data_dir();
    const fs::path staging = home.path() / "staging";
    fs::create_directories(data);
    fs::create_directories(staging);
    const std::string gone = std::to_string(kGone);
    const std::string me = std::to_string(::getpid());

    const fs::path removed[] = {
        data / ("config.json.tmp." + gone + ".1"),
        data / ("personality.md.tmp." + gone + ".4"),
        staging / ("qvmsg_1765950000000_" + gone + "_1.txt"),
        staging / ("qv_dispatch_" + gone + "_1765950000000000000_0.tmp"),
    };
    for (const auto& f : removed) testing::write_file(f, "chat text");

    // Kept: a running writer's file, a link with such a name (and what it
    // points to), a folder, and a file that is not ours.
    const fs::path running = data / ("config.json.tmp." + me + ".1");
    testing::write_file(running, "half written");
    const fs::path target = home.path() / "precious.txt";
    testing::write_file(target, "keep me");
    // Form and pid both speak for removal here, so only the file type can save the link. A check
    // that followed it would see a regular file of this user.
    const fs::path link = staging / ("qvmsg_1_" + gone + "_2.txt");
    fs::create_symlink(target, link);
    const fs::path folder = data / ("config.json.tmp." + gone + ".9");
    fs::create_directories(folder);
    const fs::path foreign = staging / ("qvmsg_1_" + gone + "_3.txt");
    testing::write_file(foreign, "someone else's");
    // Giving the file to another user normally takes root's rights. Without them it still belongs
    // to the test user and is an ordinary leftover, so it is then expected to go.
    const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 4321, 4321) == 0;
    const fs::path unrelated = data / "config.json";
    testing::write_file(unrelated, "{}");

    auto gone_files = remove_leftover_temp_files({data, staging});
    // Four files when the foreign one was handed over, five when it was not. The exact count also
    // fails if a kept entry is reported as removed.
    EXPECT_EQ(gone_files.size(), std::size(removed) + (can_chown ? 0 : 1));
    // symlink_status looks at the entry itself, so even a dangling link under that name would
    // count as still there.
    for (const auto& f : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::read_file(target), "keep me");
    EXPECT_TRUE(fs::is_directory(folder));
    if (can_chown) {
        EXPECT_TRUE(fs::exists(foreign));
    }
    EXPECT_TRUE(fs::exists(unrelated));

    // A folder that does not exist is no error.
    EXPECT_TRUE(remove_leftover_temp_files({home.path() / "nowhere"}).empty());
}

TEST(LeftoverFiles, NamesOfRestoreFolders) {
    struct Case {
        std::string name;
        // Three outcomes: a pid, 0 for the older form, and empty for a folder that is no
        // restore's. Code that only asks for a nonzero pid would lump the last two together.
        std::optional<std::uint32_t> owner;
    };
    // One number after the stamp is the older form, two are the pid and a counter: -3 gives 0,
    // while -4242-17 gives 4242. A written pid of 0 is refused, so it cannot pass for the older
    // form.
    const std::vector<Case> cases = {
        {".dravik.restoring-2025-03-14-093005-4242-0", 4242},
        {".dravik.restoring-2025-03-14-093005-4242-17", 4242},
        {".dravik.restoring-2025-03-14-093005-3", 0},  // earlier versions: no process named
        {".dravik.restoring-2025-03-14-093005-0-1", std::nullopt},
        {".dravik.restoring-2025-03-14-093005-99999999999-1", std::nullopt},
        {".dravik.restoring-2025-03-14-093005", std::nullopt},
        {".dravik.restoring-2025-03-14-093005-", std::nullopt},
        {".dravik.restoring-2025-03-14-0930-4242-0", std::nullopt},
        {".dravik.restoring-25-03-14-093005-4242-0", std::nullopt},
        {".dravik.restoring-2025-03-14-093005-4242-0-1", std::nullopt},
        {".dravik.restoring-2025-03-14-093005-x-0", std::nullopt},
        {".dravik.restoring-2025-03-14-093005-4242-0.bak", std::nullopt},
        {".dravik.pre-restore-2025-03-14-093005", std::nullopt},
        {".dravik", std::nullopt},
        {".tovin.restoring-2025-03-14-093005-4242-0", std::nullopt},
        {"x.dravik.restoring-2025-03-14-093005-4242-0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restoring_folder_owner(c.name, ".dravik"), c.owner) << c.name;
}

// Cleans the same home twice with a different answer from the callback, because a folder of the
// older form names no pid that could be checked. The restore folders lie beside the data folder,
// not in it, and are found from its path.
TEST(LeftoverFiles, OnlyOwnFoldersOfGoneRestoresAreRemoved) {
    testing::TempHome home;
    const fs::path data = home.data_dir();
    fs::create_directories(data);
    testing::write_file(data / "config.json", "{}");
    const fs::path& h = home.path();
    const std::string stamp = ".dravik.restoring-2025-03-14-093005-";
    const std::string gone = std::to_string(kGone);
    const std::string me = std::to_string(::getpid());

    // Outside the folders: what links inside and beside them point to.
    const fs::path precious = h / "precious";
    testing::write_file(precious / "keep.txt", "keep me");

    const fs::path killed = h / (stamp + gone + "-0");
    testing::write_file(killed / "config.json", "the user's data");
    // Deleting the tree has to remove this link as an entry and not walk through it, otherwise
    // keep.txt outside would go too.
    fs::create_directory_symlink(precious, killed / "link-out");
    const fs::path earlier = h / (stamp + "1");
    testing::write_file(earlier / "a" / "b.txt", "old form");
    const fs::path running = h / (stamp + me + "-0");
    testing::write_file(running / "config.json", "being restored");
    const fs::path link = h / (stamp + gone + "-1");
    fs::create_directory_symlink(precious, link);
    const fs::path foreign = h / (stamp + gone + "-2");
    fs::create_directories(foreign);
    const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 4321, 4321) == 0;
    const fs::path aside = h / ".dravik.pre-restore-2025-03-14-093005";
    fs::create_directories(aside);

    // Another run of the program might still write the folder of the old form.
    int asked = 0;
    auto removed = remove_leftover_restore_folders(data, [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(asked, 1);
    // The killed restore's folder goes either way, and the foreign one is the second when chown
    // failed. The older form is not counted, since the callback answered true.
    EXPECT_EQ(removed.size(), can_chown ? 1u : 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
    EXPECT_TRUE(fs::is_directory(earlier));

    // With the answer false the older folder goes, while the running process's folder and the link
    // must survive a second pass as well.
    removed = remove_leftover_restore_folders(data, [] { return false; });
    EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
    EXPECT_TRUE(fs::is_directory(running));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::read_file(precious / "keep.txt"), "keep me");
    if (can_chown) {
        EXPECT_TRUE(fs::is_directory(foreign));
    }
    EXPECT_TRUE(fs::is_directory(aside));
    EXPECT_EQ(testing::read_file(data / "config.json"), "{}");
}

// Runs the program twice to show that start-up itself does the cleaning. The first run has to
// create the staging folder; the leftovers are planted after it, so only the second start can have
// removed them.
TEST(LeftoverFiles, StartUpCleansTheDataAndStagingFolders) {
    testing::TempHome home;
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto r = testing::run_program({QV_INVOKE, "get_crash_log", "{}"},
                                  {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path staging = runtime / "quorvel" / "staging";
    ASSERT_TRUE(fs::is_directory(staging));
    const std::string gone = std::to_string(kGone);
    const fs::path left[] = {home.data_dir() / ("config.json.tmp." + gone + ".1"),
                             home.data_dir() / ("wallets.json.tmp." + gone + ".2"),
                             home.data_dir() / ("businesses.json.tmp." + gone + ".3"),
                             home.data_dir() / ("calendar-entries.json.tmp." + gone + ".4"),
                             staging / ("qvmsg_1_" + gone + "_1.txt")};
    for (const auto& f : left) testing::write_file(f, "x");
    // Sits beside the data folder, so this one disappears only if start-up also cleans up restores
    // and not just single files.
    const fs::path restoring = home.path() / (".dravik.restoring-2025-03-14-093005-" + gone + "-0");
    testing::write_file(restoring / "config.json", "a killed restore's copy");
    r = testing::run_program({QV_INVOKE, "get_crash_log", "{}"},
                             {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(restoring));
}

}  // namespace
}  // namespace qv::startup
