// The change count of a watched folder: what moves it, what does not, and
// when the watch cannot vouch at all.
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tools/support/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;

TEST(FolderWatch, MovesOnEveryChangeInsideAndNeverOnReads) {
    const fs::path root = testing::make_temp_dir("qv-watch-");
    const fs::path dir = root / "skills";
    fs::create_directories(dir / "poems");
    testing::write_file(dir / "poems" / "SKILL.md", "Rhymes.\n");
    FolderWatch watch(dir);
    auto first = watch.token();
    ASSERT_TRUE(first);
    // A token is an id, a colon and the part that moves. The id is cut off here to tell "same
    // watch, later count" from "new watch".
    const std::string id = first->substr(0, first->find(':'));

    // step, whether the token moves
    const std::vector<std::pair<std::string, std::function<void()>>> moving = {
        {"document written in place",
         [&] { std::ofstream(dir / "poems" / "SKILL.md", std::ios::trunc) << "Haiku.\n"; }},
        {"document appended to",
         [&] { std::ofstream(dir / "poems" / "SKILL.md", std::ios::app) << "More.\n"; }},
        {"file added beside it", [&] { testing::write_file(dir / "poems" / "notes.txt", "x"); }},
        {"document replaced by rename",
         [&] {
             testing::write_file(dir / "poems" / "next", "Sonnets.\n");
             fs::rename(dir / "poems" / "next", dir / "poems" / "SKILL.md");
         }},
        {"mode changed",
         [&] { fs::permissions(dir / "poems" / "SKILL.md", fs::perms::owner_read); }},
        {"skill folder made", [&] { fs::create_directory(dir / "harbour"); }},
        {"document written in the new folder",
         [&] { testing::write_file(dir / "harbour" / "SKILL.md", "Boats.\n"); }},
        {"skill folder renamed", [&] { fs::rename(dir / "harbour", dir / "port"); }},
        {"document written in the renamed folder",
         [&] { std::ofstream(dir / "port" / "SKILL.md", std::ios::app) << "Ships.\n"; }},
        {"skill folder removed", [&] { fs::remove_all(dir / "port"); }},
    };
    std::string last = *first;
    // The steps build on each other, so their order matters: harbour is made, written in, renamed
    // to port, then removed. The mode change comes after the in-place writes because it leaves the
    // document read-only, and an ordinary user could not open it for writing afterwards.
    for (const auto& [what, change] : moving) {
        SCOPED_TRACE(what);
        change();
        auto now = watch.token();
        ASSERT_TRUE(now);
        // Compared with the token just before, not with the first one, so a step that goes
        // unnoticed cannot hide behind an earlier move.
        EXPECT_NE(*now, last);
        EXPECT_EQ(now->substr(0, now->find(':')), id) << "the same watch goes on counting";
        last = *now;
    }

    // Reading, listing and stat-ing leave it where it is.
    EXPECT_EQ(testing::read_file(dir / "poems" / "SKILL.md"), "Sonnets.\n");
    for (const auto& e : fs::directory_iterator(dir)) (void)fs::status(e.path());
    (void)fs::last_write_time(dir / "poems" / "SKILL.md");
    // Asked twice, since asking for the token must not move it either. An empty token would fail
    // here too, as it never equals a string.
    EXPECT_EQ(watch.token(), last);
    EXPECT_EQ(watch.token(), last);

    // A change two levels down is not the watch's to see.
    fs::create_directories(dir / "poems" / "deep");
    // Making deep is itself a change inside poems, so the baseline is taken after it. Only the
    // write inside deep is then under test.
    last = *watch.token();
    testing::write_file(dir / "poems" / "deep" / "x", "y");
    EXPECT_EQ(watch.token(), last);

    // The folder itself gone: no token until it is back, then a new watch.
    fs::remove_all(dir);
    EXPECT_FALSE(watch.token());
    // The second call shows that a failed attempt does not leave the watch handing out a stale
    // token.
    EXPECT_FALSE(watch.token());
    fs::create_directories(dir);
    auto again = watch.token();
    ASSERT_TRUE(again);
    // A different id means a token kept from before the removal cannot match a later one by chance
    // of the count.
    EXPECT_NE(again->substr(0, again->find(':')), id);
    fs::remove_all(root);
}

TEST(FolderWatch, AMissingFolderGivesNoToken) {
    const fs::path root = testing::make_temp_dir("qv-watch-");
    FolderWatch watch(root / "none");
    EXPECT_FALSE(watch.token());
    testing::write_file(root / "file", "x");
    // The path exists this time but is a regular file, which gives no token just as a missing path
    // does.
    FolderWatch file(root / "file");
    EXPECT_FALSE(file.token());
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv::platform
