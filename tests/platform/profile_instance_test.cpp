// One program per profile: the lock on the data directory, and a later
// start reaching the holder over its socket.
#include "platform/profile_instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tools/support/test_env.hpp"

extern char** environ;

namespace qv::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are built in declaration order, so runtime exists before env puts its path in
// XDG_RUNTIME_DIR. Locals declared after a Profile are destroyed before it, so a claim ends while
// both folders are still there.
struct Profile {
    fs::path data = testing::make_temp_dir("qv-profile-");
    fs::path runtime = testing::make_temp_dir("qv-runtime-");
    testing::ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.string()}};
    ~Profile() {
        fs::remove_all(data);
        fs::remove_all(runtime);
    }
};

// The requests a holder was sent, as its handler saw them.
struct Requests {
    std::mutex mu;
    std::vector<PresentRequest> seen;
    // The handler may run on another thread than the test body, so it adds to the list only under
    // the mutex.
    void listen(ProfileInstance& instance) {
        instance.on_present([this](const PresentRequest& r) {
            std::lock_guard lock(mu);
            seen.push_back(r);
        });
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<PresentRequest> all() {
        std::lock_guard lock(mu);
        return seen;
    }
};

TEST(ProfileInstance, ALaterStartReachesTheHolderAndItsIdArrivesClean) {
    Profile p;
    auto first = claim_profile(p.data);
    ASSERT_TRUE(first.instance) << first.error;
    Requests requests;
    requests.listen(*first.instance);

    // This claim comes from the same process as the first, so the lock has to exclude per claim
    // and not merely per process.
    auto second = claim_profile(p.data);
    EXPECT_FALSE(second.instance);
    EXPECT_TRUE(second.held_elsewhere);

    struct Case {
        std::string sent;
        std::string arrived;
    };
    // An id with whitespace or a line break, or one of 300 characters, arrives as an empty string.
    // The request itself is still delivered, so a bad id never costs the user the present.
    const std::vector<Case> cases = {
        {"launcher-1-host_TIME4242", "launcher-1-host_TIME4242"},
        {"", ""},
        {"two words", ""},
        {"line\nbreak", ""},
        {std::string(300, 'x'), ""},
    };
    for (const auto& c : cases) {
        auto pid = present_running_program(p.data, c.sent, 5s);
        ASSERT_TRUE(pid) << pid.error();
        // Holder and caller are both this process, so the pid answered here and the pid in the
        // request below are the same.
        EXPECT_EQ(*pid, static_cast<std::uint32_t>(::getpid()));
    }
    auto seen = requests.all();
    // There is no waiting here: the handler must have run by the time present_running_program
    // returns.
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].startup_id, cases[i].arrived) << i;
        EXPECT_EQ(seen[i].pid, static_cast<std::uint32_t>(::getpid()));
    }

    // The socket is the user's alone.
    const auto sockets = fs::directory_iterator(p.runtime / "quorvel" / "instance");
    for (const auto& e : sockets) {
        // lstat does not follow links, so a link to a socket would fail the S_ISSOCK check.
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(ProfileInstance, TheLockGoesWithTheHolderAndNoChildKeepsIt) {
    Profile p;
    auto first = claim_profile(p.data);
    ASSERT_TRUE(first.instance) << first.error;
    // A child started while the lock is held (the bridge, say) outlives it.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t child = 0;
    // With no file actions the child inherits each descriptor that is not close-on-exec. An
    // inherited lock descriptor could keep the profile locked after the holder lets go.
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    first.instance.reset();
    // A default-constructed directory_iterator is the end iterator, so equality means the folder
    // is empty.
    EXPECT_EQ(fs::directory_iterator(p.runtime / "quorvel" / "instance"), fs::directory_iterator())
        << "the socket stays behind";

    auto again = claim_profile(p.data);
    EXPECT_TRUE(again.instance) << again.error;
    EXPECT_FALSE(again.held_elsewhere);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Nobody holds the profile: asking gives up after the wait.
    again.instance.reset();
    auto none = present_running_program(p.data, "", 300ms);
    EXPECT_FALSE(none);
}

TEST(ProfileInstance, AHolderThatDiedLeavesNoSocketForTheNext) {
    Profile p;
    // What a killed holder leaves: its note and the socket file it bound.
    fs::create_directories(p.runtime / "quorvel" / "instance");
    fs::permissions(p.runtime / "quorvel", fs::perms::owner_all);
    fs::permissions(p.runtime / "quorvel" / "instance", fs::perms::owner_all);
    const fs::path stale = p.runtime / "quorvel" / "instance" / "p999999.sock";
    {
        // Binding creates the socket file and closing the descriptor does not unlink it, which
        // gives the leftover of a killed holder.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // The note holds the pid on its first line and the socket path on its second. Nobody holds the
    // lock, so the note alone must not block the claim.
    testing::write_file(p.data / "instance.lock", "999999\n" + stale.string() + "\n");
    ASSERT_TRUE(fs::is_socket(stale));

    auto claim = claim_profile(p.data);
    ASSERT_TRUE(claim.instance) << claim.error;
    // symlink_status does not follow links, so even a dangling link left at this name would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    const std::string note = testing::read_file(p.data / "instance.lock");
    EXPECT_EQ(note.substr(0, note.find('\n')), std::to_string(::getpid()));
}

TEST(ProfileInstance, ALockFileThatIsNotOursIsRefused) {
    Profile p;
    testing::write_file(p.data / "elsewhere", "");
    fs::create_symlink(p.data / "elsewhere", p.data / "instance.lock");
    auto claim = claim_profile(p.data);
    EXPECT_FALSE(claim.instance);
    // A refused lock file is reported as an error and not as a running holder, so a caller can
    // tell the two apart.
    EXPECT_FALSE(claim.held_elsewhere);
    EXPECT_NE(claim.error.find("instance.lock"), std::string::npos) << claim.error;
}

}  // namespace
}  // namespace qv::platform
