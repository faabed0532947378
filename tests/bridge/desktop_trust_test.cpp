// desktop.json names the public address our companions are sent to, so it is
// believed only when no other user could have written it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "backend/backend_fixtures.hpp"
#include "backend/tunnel.hpp"

namespace qv {
namespace {
namespace fs = std::filesystem;

// The table starts from a plain private setup, changes one thing per row and asks
// read_mobile_public_url whether it still gives the address. Read access for others is fine. A
// write bit for group or others on the file, one for others on the folder, or a foreign owner of
// either makes the answer empty.
TEST(DesktopJsonTrust, OwnerAndModeOfTheFileAndItsFolder) {
    testing::TempHome home;
    const fs::path control = home.path() / "pd" / "Quorvel" / "Connections" / "control";
    const fs::path file = control / "desktop.json";
    // The reader finds the control folder through ProgramData, so pointing it into the temporary
    // home keeps a real desktop.json out of the test.
    testing::ScopedEnv env{{"ProgramData", (home.path() / "pd").string()}};
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        fs::perms file_mode;
        fs::perms dir_mode;
        uid_t file_owner;  // -1: left as made
        uid_t dir_owner;
        bool trusted;
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto all = fs::perms::owner_all;
    const uid_t keep = static_cast<uid_t>(-1);
    const Case cases[] = {
        {"ours, private", rw, all, keep, keep, true},
        {"ours, readable by all", rw | fs::perms::group_read | fs::perms::others_read,
         all | fs::perms::group_exec | fs::perms::others_exec, keep, keep, true},
        {"file group-writable", rw | fs::perms::group_write, all, keep, keep, false},
        {"file world-writable", rw | fs::perms::others_write, all, keep, keep, false},
        {"folder world-writable", rw, all | fs::perms::others_all, keep, keep, false},
        {"file of another user", rw, all, 4242, keep, false},
        {"folder of another user", rw, all, keep, 4242, false},
    };
    for (const auto& c : cases) {
        // Without root the two rows with owner 4242 are passed over, so such a run checks the five
        // mode rows only.
        if ((c.file_owner != keep || c.dir_owner != keep) && !root)
            continue;  // only root can chown
        // Start from a new folder, or the mode and owner of the previous row would carry over.
        fs::remove_all(control);
        fs::create_directories(control);
        testing::write_file(file, R"({"mobilePublicUrl":"https://m.test"})");
        // Set the modes by hand once the file is written, because the umask has a say in what a
        // new file gets.
        fs::permissions(file, c.file_mode);
        fs::permissions(control, c.dir_mode);
        if (c.file_owner != keep) {
            ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
        }
        if (c.dir_owner != keep) {
            ASSERT_EQ(::chown(control.c_str(), c.dir_owner, c.dir_owner), 0);
        }
        auto url = tunnel::read_mobile_public_url();
        if (c.trusted) {
            EXPECT_EQ(url.value_or("none"), "https://m.test") << c.name;
        } else {
            EXPECT_FALSE(url) << c.name;
        }
    }
}

}  // namespace
}  // namespace qv
