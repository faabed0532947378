// Private folders and exclusively created files.
#include "platform/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/support/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;

// Covers a folder made fresh, one tightened, and those refused: a link, a plain file and another
// user's folder.
TEST(PrivateFiles, FoldersMustBeOursAndRealFolders) {
    fs::path root = testing::make_temp_dir("qv-private-");
    ASSERT_TRUE(ensure_private_dir(root / "new"));
    struct stat st {};
    ASSERT_EQ(::lstat((root / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directory(root / "open");
    // Opened to 0777 on purpose. Too wide a mode on our own folder is narrowed to 0700 and counts
    // as success, not as a refusal.
    fs::permissions(root / "open", fs::perms::all);
    EXPECT_TRUE(ensure_private_dir(root / "open"));
    EXPECT_EQ(fs::status(root / "open").permissions(), fs::perms::owner_all);

    // The link points at a folder that passed above, so only its being a link can explain the
    // refusal.
    fs::create_directory_symlink(root / "new", root / "link");
    EXPECT_FALSE(ensure_private_dir(root / "link"));
    testing::write_file(root / "file", "x");
    EXPECT_FALSE(ensure_private_dir(root / "file"));

    if (::geteuid() == 0) {
        // Root could chmod anything: ownership is proven by the owner field alone.
        fs::create_directory(root / "foreign");
        // Giving a folder away needs root, so this case is skipped for other users.
        ASSERT_EQ(::chown((root / "foreign").c_str(), 12345, 12345), 0);
        EXPECT_FALSE(ensure_private_dir(root / "foreign"));
    }
    fs::remove_all(root);
}

TEST(PrivateFiles, FilesAreCreatedExclusively) {
    fs::path root = testing::make_temp_dir("qv-private-");
    ASSERT_TRUE(create_private_file(root / "a", "secret"));
    EXPECT_EQ(testing::read_file(root / "a"), "secret");
    EXPECT_EQ(fs::status(root / "a").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A taken name is an error, and the read that follows shows the old content was not truncated
    // on the way.
    EXPECT_FALSE(create_private_file(root / "a", "again"));
    EXPECT_EQ(testing::read_file(root / "a"), "secret");
    testing::write_file(root / "target", "keep");
    fs::create_symlink(root / "target", root / "link");
    // The link itself takes the name, so nothing is written through it to the target.
    EXPECT_FALSE(create_private_file(root / "link", "through"));
    EXPECT_EQ(testing::read_file(root / "target"), "keep");
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv::platform
