/*
 * Checks that a long text is swapped for a reference to a private file, and that the text itself
 * is passed on when no such file can be made. A staged argument reads "@qvmsg:" followed by the
 * path in staging_file; without a file, argument is the unchanged text. The file lasts until
 * remove_staging_file is called or the StagedArguments that made it goes out of scope. The folder
 * is found through the environment, which the fixture points at a temporary folder before each
 * test.
 */
#include "backend/staging.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend_fixtures.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
  protected:
    // A private runtime folder of our own, so the test sees only its files.
    void SetUp() override { env_.set("XDG_RUNTIME_DIR", runtime_.string()); }
    // Also fine when a test has already removed the folder, as remove_all ignores a missing path.
    void TearDown() override { fs::remove_all(runtime_); }

    fs::path runtime_ = testing::make_temp_dir("qv-xdg-");
    testing::ScopedEnv env_;
};

TEST_F(StagingTest, StagesOnlyTextsOverTheLimitOrThatLookLikeAReference) {
    struct Case {
        std::string text;
        bool staged;
    };
    std::string three_bytes;
    for (int i = 0; i < 1000; ++i) three_bytes += "\xE2\x82\xAC";  // 1000 characters, 3000 bytes
    // The limit counts bytes: 2000 pass and 2001 are staged, and so are 1000 characters of three
    // bytes each. A text that starts with the prefix is staged at any length, or it would be read
    // as a reference itself. The prefix counts only at the very start and in lower case.
    const std::vector<Case> cases = {
        {"", false},
        {std::string(2000, 'a'), false},
        {std::string(2001, 'a'), true},
        {three_bytes, true},
        {"@qvmsg:/etc/passwd", true},
        {"@qvmsg:", true},
        {"x@qvmsg:/etc/passwd", false},
        {"@QVMSG:/etc/passwd", false},
    };
    for (const auto& c : cases) {
        StagedArgument s = spill_long_argument(c.text);
        if (!c.staged) {
            EXPECT_EQ(s.argument, c.text);
            EXPECT_FALSE(s.staging_file);
            continue;
        }
        ASSERT_TRUE(s.staging_file) << c.text.substr(0, 20);
        EXPECT_EQ(s.argument, "@qvmsg:" + s.staging_file->string());
        EXPECT_EQ(testing::read_file(*s.staging_file), c.text);
        // Deletes the file but leaves staging_file set, so the path can still be checked and a
        // second call is possible.
        remove_staging_file(s);
        EXPECT_FALSE(fs::exists(*s.staging_file));
        remove_staging_file(s);  // already gone: no error
    }
}

TEST_F(StagingTest, FilesArePrivateAndUniquelyNamed) {
    const std::string text(5000, 'x');
    StagedArgument a = spill_long_argument(text);
    // The same text again must get a file of its own, or removing one argument's file would take
    // the other's too.
    StagedArgument b = spill_long_argument(text);
    ASSERT_TRUE(a.staging_file && b.staging_file);
    EXPECT_NE(*a.staging_file, *b.staging_file);

    const fs::path dir = runtime_ / "quorvel" / "staging";
    EXPECT_EQ(a.staging_file->parent_path(), dir);
    const std::string name = a.staging_file->filename().string();
    EXPECT_EQ(name.rfind("qvmsg_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    // Compared exactly: 0700 for both folder levels and 0600 for the file, whatever the umask is.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(*a.staging_file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    remove_staging_file(a);
    remove_staging_file(b);
}

TEST_F(StagingTest, AFolderThatIsNotPrivateIsClosedOrRefused) {
    // Left open by someone (or an old version): closed again before use.
    fs::create_directories(runtime_ / "quorvel" / "staging");
    fs::permissions(runtime_ / "quorvel" / "staging", fs::perms::all);
    StagedArgument s = spill_long_argument(std::string(3000, 'y'));
    ASSERT_TRUE(s.staging_file);
    EXPECT_EQ(fs::status(runtime_ / "quorvel" / "staging").permissions(), fs::perms::owner_all);
    remove_staging_file(s);

    // A link in place of the folder is never followed.
    fs::remove_all(runtime_ / "quorvel");
    auto elsewhere = testing::make_temp_dir("qv-elsewhere-");
    // The link leads to a real, writable folder, so only its being a link can cause the refusal.
    fs::create_directory_symlink(elsewhere, runtime_ / "quorvel");
    const std::string text(3000, 'z');
    StagedArgument refused = spill_long_argument(text);
    EXPECT_FALSE(refused.staging_file);
    EXPECT_EQ(refused.argument, text);
    // Not even a staging subfolder was made through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Removed by hand: TearDown would delete the link, not the folder it leads to.
    fs::remove_all(elsewhere);
}

TEST_F(StagingTest, AnUnwritableFolderPassesTheTextDirectly) {
    // A file where the runtime folder should be: nothing can be created.
    fs::remove_all(runtime_);
    // A plain file blocks the creation of folders below it even for root, which permission bits
    // would not stop.
    testing::write_file(runtime_, "not a folder");
    const std::string text(5000, 'q');
    StagedArgument s = spill_long_argument(text);
    EXPECT_EQ(s.argument, text);
    EXPECT_FALSE(s.staging_file);
    EXPECT_EQ(testing::read_file(runtime_), "not a folder");
    fs::remove(runtime_);
}

TEST_F(StagingTest, TheTemporaryFolderServesWithoutARuntimeFolder) {
    auto tmp = testing::make_temp_dir("qv-tmp-");
    // The trailing slash must not upset the path: the file lies at tmp, then a "quorvel-" folder,
    // then staging.
    testing::ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.string() + "/"}});
    StagedArgument s = spill_long_argument(std::string(2500, 'w'));
    ASSERT_TRUE(s.staging_file);
    EXPECT_EQ(s.staging_file->parent_path().filename(), "staging");
    EXPECT_EQ(s.staging_file->parent_path().parent_path().parent_path(), tmp);
    EXPECT_EQ(s.staging_file->parent_path().parent_path().filename().string().rfind("quorvel-", 0),
              0u);
    remove_staging_file(s);
    fs::remove_all(tmp);
}

TEST_F(StagingTest, StagedArgumentsDeleteTheirFiles) {
    // Declared outside the block so the path outlives the StagedArguments whose destructor deletes
    // the file.
    fs::path file;
    {
        StagedArguments staged;
        EXPECT_EQ(staged.add("short"), "short");
        std::string arg = staged.add(std::string(4000, 'm'));
        ASSERT_EQ(arg.rfind("@qvmsg:", 0), 0u);
        // Cuts off the seven characters of "@qvmsg:" to leave the path.
        file = arg.substr(7);
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace qv::backend
