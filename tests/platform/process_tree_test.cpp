// Process trees, the snapshot, the subreaper and start-up settings against
// the real /proc.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_info.hpp"
#include "platform/process_test_support.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::sh;

using test::must_spawn;

// pid -> start time of every process below `root` in a fresh snapshot.
std::map<std::uint32_t, std::uint64_t> descendants_of(std::uint32_t root) {
    const auto snap = process_snapshot();
    std::map<std::uint32_t, std::uint64_t> found;
    std::vector<std::uint32_t> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        for (const auto& p : snap) {
            if (p.parent_pid == queue[i] && !found.count(p.pid)) {
                found[p.pid] = p.start_time;
                queue.push_back(p.pid);
            }
        }
    }
    return found;
}

// `sleep 100`, killed when the test lets go of it.
Child sleeping_child() {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"100"};
    o.env = current_environment();
    Child c = must_spawn(o);
    c.set_kill_on_drop(true);
    return c;
}

TEST(ProcessTree, SnapshotFindsOurChildWithItsArguments) {
    Child c = sleeping_child();

    const auto snap = process_snapshot();
    auto it = std::find_if(snap.begin(), snap.end(),
                           [&](const ProcessEntry& e) { return e.pid == c.pid(); });
    ASSERT_NE(it, snap.end());
    EXPECT_EQ(it->parent_pid, current_pid());
    EXPECT_EQ(it->command_line, (std::vector<std::string>{"sleep", "100"}));
    EXPECT_EQ(it->executable, std::filesystem::canonical(*find_in_path("sleep")));
    EXPECT_EQ(it->start_time, test::proc_stat(c.pid())->start_time);

    auto self = std::find_if(snap.begin(), snap.end(),
                             [](const ProcessEntry& e) { return e.pid == current_pid(); });
    ASSERT_NE(self, snap.end());
    EXPECT_EQ(self->executable, *current_executable_path());
    EXPECT_FALSE(self->command_line.empty());
}

// A signal mask line of /proc/<pid>/status ("SigIgn:\t<hex>").
std::uint64_t sig_mask(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

TEST(ProcessTree, ChildLeadsItsOwnGroupWithDefaultSignals) {
    ignore_sigpipe();
    // SIGPIPE (13) is ignored here now...
    const std::string own = test::read_text("/proc/self/status");

    Child c = must_spawn(sh("exec sleep 100"));
    c.set_kill_on_drop(true);
    ASSERT_TRUE(test::eventually([&] {
        return test::read_text("/proc/" + std::to_string(c.pid()) + "/comm") == "sleep\n";
    }));
    EXPECT_EQ(test::proc_stat(c.pid())->pgrp, c.pid());
    // ...but not in the child, which also starts with nothing blocked. (glibc
    // leaves its two internal real-time signals, 32 and 33, ignored in every
    // posix_spawn child; only the standard ones are ours to reset.)
    const std::string status = test::read_text("/proc/" + std::to_string(c.pid()) + "/status");
    EXPECT_EQ(sig_mask(status, "SigIgn") & 0x7fffffffULL, 0u) << status;
    EXPECT_EQ(sig_mask(status, "SigBlk"), 0u) << status;
    EXPECT_NE(sig_mask(own, "SigIgn") & (1ULL << (13 - 1)), 0u);

    // A pipeline in the child ends quietly the usual way.
    auto p = sh("yes | head -n 1");
    p.std_out = Stdio::pipe();
    p.std_err = Stdio::pipe();
    Child pc = must_spawn(p);
    auto r = pc.collect(deadline_after(30s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "y\n");
    EXPECT_EQ(r->err, "");
}

TEST(ProcessTree, KillProcessTreeEndsEveryDescendant) {
    ASSERT_TRUE(set_child_subreaper().ok());
    // Two levels of shells, plain sleepers, and one sleeper that left the
    // process group (a group kill would miss it).
    Child root = must_spawn(
        sh("sh -c 'sleep 100 & sleep 100 & wait' & sleep 100 & setsid sleep 100 & wait"));
    // Wait until all five exist and setsid has really left the group.
    auto settled = [&] {
        const auto d = descendants_of(root.pid());
        int outside = 0;
        for (const auto& [pid, start] : d) {
            const auto s = test::proc_stat(pid);
            outside += s && s->pgrp != root.pid();
        }
        return d.size() == 5 && outside == 1;
    };
    ASSERT_TRUE(test::eventually(settled)) << descendants_of(root.pid()).size();
    const auto tree = descendants_of(root.pid());

    auto k = kill_process_tree(root.pid());
    ASSERT_TRUE(k.ok()) << k.error();
    // Confirmed ended: the root is at most a zombie waiting for its owner.
    EXPECT_EQ(test::proc_stat(root.pid())->state, 'Z');
    EXPECT_EQ(root.wait().value(), (ExitStatus{137, 9}));
    for (const auto& [pid, start] : tree) {
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid, start); })) << pid;
    }
}

TEST(ProcessTree, KillProcessTreeLeavesTheExitStatusToTheOwner) {
    Child c = must_spawn(sh("exit 7"));
    ASSERT_TRUE(test::eventually([&] { return test::proc_stat(c.pid())->state == 'Z'; }));
    // An ended root counts as ended.
    EXPECT_TRUE(kill_process_tree(c.pid()).ok());
    EXPECT_EQ(c.wait().value(), (ExitStatus{7, 0}));
}

TEST(ProcessTree, KillProcessTreeErrors) {
    Child gone = must_spawn(sh("exit 0"));
    const auto gone_pid = gone.pid();
    ASSERT_TRUE(gone.wait().ok());
    auto r = kill_process_tree(gone_pid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "PID " + std::to_string(gone_pid) + " exit not confirmed: No such process");

    for (std::uint32_t pid : {current_pid(), 1u}) {
        auto self = kill_process_tree(pid);
        ASSERT_FALSE(self.ok());
        EXPECT_EQ(self.error(),
                  "PID " + std::to_string(pid) +
                      " termination failed: it is this program or one of its parents");
    }
}

// A pid read from a record: described only while it runs as ours, ended
// only while it is still the process that started then.
TEST(ProcessTree, OwnProcessAndEndProcessByStartTime) {
    Child c = sleeping_child();

    auto seen = own_process(c.pid());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->parent_pid, current_pid());
    EXPECT_EQ(seen->command_line, (std::vector<std::string>{"sleep", "100"}));
    EXPECT_EQ(seen->start_time, test::proc_stat(c.pid())->start_time);
    EXPECT_FALSE(own_process(0));
    EXPECT_FALSE(own_process(999999999));

    // Another start time: a process that merely took the pid is left alone.
    EXPECT_TRUE(end_process(c.pid(), seen->start_time + 1, 1s));
    EXPECT_FALSE(c.try_wait().value());
    auto self = end_process(current_pid(), own_process(current_pid())->start_time, 1s);
    ASSERT_FALSE(self);
    EXPECT_NE(self.error().find("termination failed"), std::string::npos) << self.error();

    ASSERT_TRUE(end_process(c.pid(), seen->start_time, 5s));
    auto st = c.wait_for(1s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, 9);
    // Ended (a zombie until reaped, then gone): no longer described.
    EXPECT_FALSE(own_process(c.pid()));
    EXPECT_TRUE(end_process(c.pid(), seen->start_time, 1s));
}

TEST(ProcessTree, OrphanedGrandchildIsOursAndGetsReaped) {
    ASSERT_TRUE(set_child_subreaper().ok());
    auto o = sh("sleep 1 & echo $!");
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    auto line = c.std_out().read_line(deadline_after(10s));
    ASSERT_TRUE(line.ok());
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(line->data));
    const auto start = test::proc_stat(grandchild)->start_time;
    ASSERT_TRUE(c.wait()->success());
    // Its parent is gone: it now hangs from us, not from init.
    auto s = test::proc_stat(grandchild);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ppid, current_pid());
    // When it ends, nobody here waits for it by hand, and it must not stay a zombie.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(grandchild, start); }));
    EXPECT_EQ(reap_orphans(), 0u);
}

TEST(ProcessTree, FindInPath) {
    test::TempDir dir;
    const auto tool = dir.path() / "qv-tool";
    const auto plain = dir.path() / "qv-plain";
    { std::ofstream(tool) << "#!/bin/sh\n"; }
    { std::ofstream(plain) << "#!/bin/sh\n"; }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.path() / "qv-dir");

    const std::string d = dir.path().string();
    EXPECT_EQ(find_in_path("qv-tool", "/nonexistent:" + d), tool);
    EXPECT_EQ(find_in_path("qv-tool", d + "/"), tool);
    EXPECT_FALSE(find_in_path("qv-plain", d).has_value());
    EXPECT_FALSE(find_in_path("qv-dir", d).has_value());
    EXPECT_FALSE(find_in_path("qv-tool", "/usr/bin").has_value());
    EXPECT_FALSE(find_in_path("", d).has_value());
    EXPECT_EQ(find_in_path(tool.string()), tool);
    EXPECT_FALSE(find_in_path(plain.string()).has_value());
    auto sh_path = find_in_path("sh");
    ASSERT_TRUE(sh_path.has_value());
    EXPECT_TRUE(sh_path->is_absolute());

    // An empty entry is not the current folder.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto found = find_in_path("qv-tool", ":/nonexistent:");
    std::filesystem::current_path(here);
    EXPECT_FALSE(found.has_value());
}

}  // namespace
}  // namespace qv::platform
