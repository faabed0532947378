#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/file_owner.hpp"
#include "tools/support/test_env.hpp"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;

TEST(FileOwner, OursAndRootsAreTrustedAnotherUsersIsNot) {
    const fs::path dir = testing::make_temp_dir("qv-owner-");
    const fs::path file = dir / "f";
    testing::write_file(file, "x");
    auto mine = owned_by_self_or_system(file);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_TRUE(*mine);

    // Only root may give a file away; the suite runs as root in CI.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
        auto other = owned_by_self_or_system(file);
        ASSERT_TRUE(other) << other.error();
        EXPECT_FALSE(*other);
        // A link is judged by what it points at.
        fs::create_symlink(file, dir / "link");
        EXPECT_FALSE(owned_by_self_or_system(dir / "link").value());
    }

    auto missing = owned_by_self_or_system(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::platform
