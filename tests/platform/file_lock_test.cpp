// The lock that holds across processes, on its Linux implementation.
#include "platform/file_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/support/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;

// The first holder and the waiting thread both go through acquire on one path, so the test shows
// exclusion, hand-over and the file's mode together.
TEST(FileLock, ASecondHolderWaitsUntilTheFirstLets) {
    fs::path root = testing::make_temp_dir("qv-lock-");
    const fs::path file = root / "s.json.lock";
    std::optional<FileLock> first;
    {
        auto lock = FileLock::acquire(file);
        ASSERT_TRUE(lock) << lock.error();
        // Moved into the optional so the lock outlives this block and can be let go at a chosen
        // moment by reset.
        first.emplace(std::move(lock).value());
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each acquire opens the file anew, as another process would.
    std::atomic<bool> second_holds{false};
    std::thread other([&] {
        auto lock = FileLock::acquire(file);
        ASSERT_TRUE(lock) << lock.error();
        second_holds = true;
    });
    // A slow thread can only make the next check pass, never fail it, so the pause just has to be
    // long enough for a wrong second lock to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_holds) << "the lock was taken twice";
    // Must come before join: the other thread is blocked in acquire until this holder is
    // destroyed.
    first.reset();
    other.join();
    EXPECT_TRUE(second_holds);
    fs::remove_all(root);
}

TEST(FileLock, ALinkInThePlaceOfTheFileIsRefused) {
    fs::path root = testing::make_temp_dir("qv-lock-");
    testing::write_file(root / "target", "x");
    fs::create_symlink(root / "target", root / "s.json.lock");
    auto lock = FileLock::acquire(root / "s.json.lock");
    ASSERT_FALSE(lock);
    // The system's text for ELOOP, which open gives on Linux when told not to follow a link in the
    // last place.
    EXPECT_EQ(lock.error(), "Too many levels of symbolic links");
    EXPECT_EQ(testing::read_file(root / "target"), "x");
    EXPECT_EQ(FileLock::acquire(root / "missing" / "s.json.lock").error(),
              "No such file or directory");
    // acquire makes the lock file but not the folder above it.
    EXPECT_FALSE(fs::exists(root / "missing"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv::platform
