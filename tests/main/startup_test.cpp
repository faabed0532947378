/*
 * Exercises three startup helpers: recognising the asset-check option, working out a new browser
 * argument string, and moving an old data folder to its new name. The first two are fed tables of
 * inputs and compared with expected results. The migration tests work in a temporary home and look
 * at both the files left behind and the text written to two streams.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/support/test_env.hpp"

namespace qv::startup {
namespace {
namespace fs = std::filesystem;

TEST(Startup, OnlyTheExactOptionStartsTheCheck) {
    EXPECT_TRUE(wants_frontend_check({"quorvel", "--verify-frontend-assets"}));
    // The option counts even as the first element, so a program name in front of it is not
    // required.
    EXPECT_TRUE(wants_frontend_check({"--verify-frontend-assets"}));
    for (auto arg : {"--verify-frontend-assets=1", "--Verify-Frontend-Assets", "-verify-frontend-assets",
                     " --verify-frontend-assets"}) {
        EXPECT_FALSE(wants_frontend_check({"quorvel", arg})) << arg;
    }
}

TEST(Startup, BrowserArguments) {
    const std::string sw = "--disable-accelerated-video-decode";
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> after;  // none: unchanged
    };
    // Unset, empty and blank values are replaced outright. Other text is kept as it is, trailing
    // space included, so "--foo " ends up with two spaces before the switch. Text that merely
    // contains the switch inside a longer option counts as already having it and stays unchanged.
    const std::vector<Case> cases = {
        {std::nullopt, sw},
        {"", sw},
        {"   \t ", sw},
        {"--foo ", "--foo  " + sw},
        {"--foo", "--foo " + sw},
        {"--disable-accelerated-video-decode-and-more", std::nullopt},
        {"--a " + sw, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser_arguments_update(c.before), c.after) << c.before.value_or("<unset>");
    }
}

class MigrationTest : public ::testing::Test {
protected:
    // The migration call takes no path, so it has to reach these folders through the home
    // directory in force while this member lives.
    testing::TempHome home;
    std::ostringstream out, err;
    fs::path old_dir() { return home.path() / ".tovin"; }
    fs::path new_dir() { return home.path() / ".dravik"; }
};

TEST_F(MigrationTest, OnlyOldIsRenamed) {
    testing::write_file(old_dir() / "config.json", "{}");
    migrate_data_directory(out, err);
    EXPECT_FALSE(fs::exists(old_dir()));
    EXPECT_EQ(testing::read_file(new_dir() / "config.json"), "{}");
    EXPECT_EQ(out.str(), "[migrate] Moved ~/.tovin -> ~/.dravik\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(MigrationTest, BothPresentOrOldMissingTouchesNothing) {
    testing::write_file(old_dir() / "a", "old");
    testing::write_file(new_dir() / "b", "new");
    migrate_data_directory(out, err);
    EXPECT_TRUE(fs::exists(old_dir() / "a"));
    EXPECT_FALSE(fs::exists(new_dir() / "a"));
    // The second call now has no source folder. The streams are compared once after both calls, so
    // neither call may print.
    fs::remove_all(old_dir());
    migrate_data_directory(out, err);
    EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(MigrationTest, MoveTreeCopiesAndRemovesWhatItCan) {
    testing::write_file(old_dir() / "top.txt", "1");
    testing::write_file(old_dir() / "sub" / "deep.txt", "2");
    // The target is relative, so the link resolves inside whichever folder holds it. The check
    // below wants a link at the new place, not a copy of top.txt.
    fs::create_symlink("top.txt", old_dir() / "link");
    move_tree(old_dir(), new_dir());
    EXPECT_EQ(testing::read_file(new_dir() / "top.txt"), "1");
    EXPECT_EQ(testing::read_file(new_dir() / "sub" / "deep.txt"), "2");
    EXPECT_TRUE(fs::is_symlink(new_dir() / "link"));
    EXPECT_FALSE(fs::exists(old_dir()));
}

}  // namespace
}  // namespace qv::startup
