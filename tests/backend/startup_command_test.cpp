/*
 * Runs real /bin/sh children through run_startup_command and checks four endings: an exit in time,
 * an exit without pipes, a missed deadline, and output still open after the exit. Each test spawns
 * its own child with start_shell and hands it over with a time limit, so the tests share no child.
 */
#include "backend/startup_command.hpp"

#include <gtest/gtest.h>

#include "backend/backend_fixtures.hpp"

namespace qv::backend {
namespace {
using namespace std::chrono_literals;

platform::Child start_shell(const std::string& script, bool piped = true) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.env = platform::current_environment();
    if (piped) {
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::pipe();
    }
    auto child = platform::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error();
    return std::move(child).value();
}

TEST(StartupCommand, AChildThatEndsInTimeGivesItsStatusAndBothStreams) {
    auto child = start_shell("sleep 0.2; printf out; printf err >&2; exit 4");
    auto r = run_startup_command(child, 10s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status.code, 4);
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(StartupCommand, AChildWithoutPipesGivesEmptyOutputs) {
    auto child = start_shell("exit 0", /*piped=*/false);
    auto r = run_startup_command(child, 10s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status.code, 0);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
}

TEST(StartupCommand, AChildPastTheDeadlineIsKilledAndReaped) {
    // exec turns the shell itself into the sleep, so the pid noted below is the process that has
    // to die. The 60 s sleep far outlasts the 300 ms limit.
    auto child = start_shell("printf started; exec sleep 60");
    const auto pid = child.pid();
    auto r = run_startup_command(child, 300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Read-only startup command timed out; no automatic retry was made");
    EXPECT_FALSE(testing::process_alive(pid));
    // try_wait holds a status only for a child that has ended, so a value here rules out one still
    // running.
    auto status = child.try_wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->has_value()) << "reaped";
}

TEST(StartupCommand, OutputHeldOpenByAGrandchildIsReported) {
    // The shell ends at once; its background sleep keeps standard output open.
    auto child = start_shell("sleep 30 & printf early");
    // The limit is far below the grandchild's 30 s sleep, so the streams cannot reach their end in
    // time.
    auto r = run_startup_command(child, 500ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Startup command output did not close");
    (void)child.kill_group();
}

}  // namespace
}  // namespace qv::backend
