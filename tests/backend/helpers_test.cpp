/*
 * Checks the hexadecimal encoding, the name of the data directory, and that removing a tree
 * deletes links without touching what they point to.
 */
#include "backend/helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/support/test_env.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;

TEST(Helpers, HexEncode) {
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once.
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\x10\xff", 4)), "000f10ff");
    EXPECT_EQ(hex_encode(""), "");
    EXPECT_EQ(default_data_dir_name(), ".dravik");
}

TEST(Helpers, RemoveDirTreeNeverFollowsLinks) {
    auto base = testing::make_temp_dir("qv-rm-");
    auto outside = base / "outside";
    fs::create_directories(outside / "keep");
    testing::write_file(outside / "keep" / "file.txt", "kept");

    auto tree = base / "tree";
    fs::create_directories(tree / "a" / "b");
    testing::write_file(tree / "a" / "b" / "deep.txt", "x");
    testing::write_file(tree / "top.txt", "y");
    // Followed, this link would lead the removal into "outside" and delete file.txt, which must
    // still read "kept" afterwards.
    fs::create_directory_symlink(outside, tree / "a" / "link-to-outside");
    fs::create_symlink(outside / "keep" / "file.txt", tree / "file-link");

    remove_dir_tree(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(testing::read_file(outside / "keep" / "file.txt"), "kept");

    remove_dir_tree(base / "does-not-exist");  // nothing happens, nothing reported
    fs::remove_all(base);
}

}  // namespace
}  // namespace qv::backend
