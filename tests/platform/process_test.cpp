// Spawning, pipes, files, deadlines and exit status against the real system.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "platform/process_test_support.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::sh;

using test::must_spawn;

TEST(Process, CollectsBothStreamsAndTheExitCode) {
    auto o = sh("echo out; echo err >&2; printf tail; exit 3");
    o.std_out = Stdio::pipe();
    o.std_err = Stdio::pipe();
    Child c = must_spawn(o);
    EXPECT_GT(c.pid(), 0u);
    auto r = c.collect();
    ASSERT_TRUE(r.ok()) << r.error();
    // The text comes back raw: the newline after out stays, and tail, which has none, is not lost
    // or completed.
    EXPECT_EQ(r->out, "out\ntail");
    EXPECT_EQ(r->err, "err\n");
    ASSERT_TRUE(r->status.has_value());
    EXPECT_EQ(*r->status, (ExitStatus{3, 0}));
    EXPECT_TRUE(r->output_closed);
    // Having read to the end, collect has also closed our side of the pipe.
    EXPECT_FALSE(c.std_out().is_open());
    // The status is kept for later questions.
    EXPECT_EQ(c.wait().value(), (ExitStatus{3, 0}));
}

TEST(Process, ExitStatusOfCodesAndSignals) {
    struct Case {
        const char* script;
        int code;
        int signal;
    };
    // A death by signal is given the code a shell would report, 128 plus the signal number: 15
    // gives 143, 9 gives 137 and 2 gives 130. A plain exit has signal 0, so exit 143 and a SIGTERM
    // can still be told apart.
    const Case cases[] = {
        {"exit 0", 0, 0},           {"exit 3", 3, 0},          {"exit 255", 255, 0},
        {"kill -TERM $$", 143, 15}, {"kill -KILL $$", 137, 9}, {"kill -INT $$", 130, 2},
    };
    for (const auto& tc : cases) {
        Child c = must_spawn(sh(tc.script));
        auto s = c.wait();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->code, tc.code) << tc.script;
        EXPECT_EQ(s->signal, tc.signal) << tc.script;
        EXPECT_EQ(s->success(), tc.code == 0) << tc.script;
    }
}

TEST(Process, KillEndsTheChildWithSigkillStatus) {
    // exec puts sleep in the shell's place, so the pid we hold is sleep's own and the kill leaves
    // no grandchild behind.
    auto o = sh("exec sleep 100");
    Child c = must_spawn(o);
    // Two layers: the outer result says whether asking worked, the inner optional stays empty
    // while the child runs.
    auto running = c.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(c.kill().ok());
    auto s = c.wait();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(*s, (ExitStatus{137, 9}));
    // Killing what has ended is no error and changes nothing.
    EXPECT_TRUE(c.kill().ok());
    EXPECT_EQ(c.try_wait().value(), (ExitStatus{137, 9}));
}

TEST(Process, EnvironmentIsExactlyTheGivenList) {
    SpawnOptions o;
    o.program = "env";  // a bare name: found on our PATH, since the list has none
    o.env = {"A=1", "B=two words", "EMPTY="};
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    auto r = c.collect();
    ASSERT_TRUE(r.ok()) << r.error();
    // env prints all it was given, so a variable inherited from us would show up here as an extra
    // line.
    EXPECT_EQ(r->out, "A=1\nB=two words\nEMPTY=\n");
    EXPECT_TRUE(r->status->success());
}

TEST(Process, EnvListHelpers) {
    EnvList env = current_environment();
    EXPECT_TRUE(env_get(env, "PATH").has_value());

    EnvList l = {"A=1", "AB=2", "A=3", "C="};
    // The first match wins, so A is 1 and not 3, and the whole name must match, so AB=2 is not
    // taken for A.
    EXPECT_EQ(env_get(l, "A"), "1");
    // A variable set to nothing is present with an empty value, unlike D below, which is absent.
    EXPECT_EQ(env_get(l, "C"), "");
    EXPECT_FALSE(env_get(l, "D").has_value());
    env_set(l, "A", "x=y");  // first entry replaced in place, the duplicate dropped
    EXPECT_EQ(l, (EnvList{"A=x=y", "AB=2", "C="}));
    env_set(l, "D", "4");
    EXPECT_EQ(l.back(), "D=4");
    env_unset(l, "AB");
    // Removing a name that is not there leaves the list as it was.
    env_unset(l, "missing");
    EXPECT_EQ(l, (EnvList{"A=x=y", "C=", "D=4"}));
}

TEST(Process, WorkingFolderAndVariableReachTheChild) {
    test::TempDir dir;
    auto o = sh("pwd; printf '%s\\n' \"$QV_PROBE\"");
    env_set(o.env, "QV_PROBE", "probe value");
    o.cwd = dir.path();
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    auto r = c.collect();
    ASSERT_TRUE(r.ok()) << r.error();
    // canonical resolves any links in the temp folder's path, so the comparison is with the real
    // path of the child's folder.
    EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\nprobe value\n");
}

TEST(Process, StdinPipeLinesAndEnd) {
    SpawnOptions o;
    o.program = "/bin/cat";
    o.env = current_environment();
    o.std_in = Stdio::pipe();
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    // Both lines go in before the first read. If read_line dropped what followed the first
    // newline, the second line would be lost.
    ASSERT_TRUE(c.std_in().write_all("first\nsecond\n").ok());
    auto l1 = c.std_out().read_line(deadline_after(10s));
    ASSERT_TRUE(l1.ok()) << l1.error();
    EXPECT_EQ(l1->data, "first\n");
    EXPECT_FALSE(l1->eof);
    EXPECT_EQ(c.std_out().read_line().value().data, "second\n");
    ASSERT_TRUE(c.std_in().write_all("no newline").ok());
    // cat ends only when its input does. Without this the next read_line, which has no deadline,
    // would wait for ever for a newline or the end.
    c.std_in().close();
    auto last = c.std_out().read_line();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->data, "no newline");
    // An unfinished last line arrives together with eof, so a caller that stops at eof before
    // looking at data would lose it. The read after that gives eof with nothing.
    EXPECT_TRUE(last->eof);
    auto after = c.std_out().read_line();
    EXPECT_TRUE(after->eof);
    EXPECT_EQ(after->data, "");
    EXPECT_TRUE(c.wait()->success());
}

TEST(Process, LargeDataThroughBothPipes) {
    SpawnOptions o;
    o.program = "/bin/cat";
    o.env = current_environment();
    o.std_in = Stdio::pipe();
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    std::string data;
    // 3u << 20 is 3145728 bytes. The numbered lines make a lost, doubled or swapped piece change
    // the text and not just its length.
    for (int i = 0; data.size() < (3u << 20); ++i) data += "line " + std::to_string(i) + "\n";
    // Writer on its own thread: the pipe holds far less than this.
    PipeWriter in = c.take_std_in();
    // On one thread this would lock up: cat stops reading once its own output pipe is full, and
    // our write would then block with nobody left to drain it.
    std::thread writer([&] {
        EXPECT_TRUE(in.write_all(data).ok());
        // Gives cat its end of input. Otherwise cat would keep its output open and read_all would
        // run to the deadline.
        in.close();
    });
    auto all = c.std_out().read_all(deadline_after(60s));
    writer.join();
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_TRUE(all->eof);
    EXPECT_EQ(all->data.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(all->data == data);
    EXPECT_TRUE(c.wait()->success());
}

TEST(Process, FileRedirects) {
    test::TempDir dir;
    const auto log = dir.path() / "child.log";
    // The second round truncates away one and one-err, and the third appends, which leaves the
    // four lines checked below.
    for (auto [text, mode] :
         {std::pair{"one", Stdio::FileMode::truncate}, std::pair{"two", Stdio::FileMode::truncate},
          std::pair{"three", Stdio::FileMode::append}}) {
        auto o = sh(std::string("echo ") + text + "; echo " + text + "-err >&2");
        o.std_out = Stdio::file(log, mode);
        // The same file is opened a second time with its own offset. Append mode makes the error
        // line land after the output line instead of over it at the start.
        o.std_err = Stdio::file(log, Stdio::FileMode::append);
        Child c = must_spawn(o);
        EXPECT_TRUE(c.wait()->success());
    }
    EXPECT_EQ(test::read_text(log), "two\ntwo-err\nthree\nthree-err\n");
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Standard input from a file.
    SpawnOptions o;
    o.program = "/bin/cat";
    o.env = current_environment();
    // As standard input the file is only read: its four lines come back whole from cat.
    o.std_in = Stdio::file(log);
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    EXPECT_EQ(c.collect()->out, "two\ntwo-err\nthree\nthree-err\n");

    // Null device: nothing comes in, nothing goes anywhere.
    auto n = sh("cat; echo done");
    // std_in is left at its default, where cat meets the end at once. Were our own input passed
    // on, cat could wait here.
    n.std_out = Stdio::pipe();
    Child nc = must_spawn(n);
    EXPECT_EQ(nc.collect()->out, "done\n");
}

TEST(Process, DeadlinesLeaveTheCallerInCharge) {
    auto o = sh("printf partial; exec sleep 100");
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);

    auto w = c.wait_for(50ms);
    ASSERT_TRUE(w.ok()) << w.error();
    // Running out of time is not an error: the result is ok and the status is simply empty.
    EXPECT_FALSE(w->has_value());

    // No line by the deadline: nothing returned, the partial line kept.
    auto line = c.std_out().read_line(deadline_after(300ms));
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_TRUE(line->timed_out);
    EXPECT_EQ(line->data, "");

    // collect picks up partial, which the timed-out read_line kept back, so the two can be mixed
    // without losing bytes. At its own deadline it returns what it has and leaves the child
    // running.
    auto collected = c.collect(deadline_after(50ms));
    ASSERT_TRUE(collected.ok()) << collected.error();
    EXPECT_FALSE(collected->status.has_value());
    EXPECT_FALSE(collected->output_closed);
    EXPECT_EQ(collected->out, "partial");

    ASSERT_TRUE(c.kill().ok());
    auto done = c.wait_for(10s);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, (ExitStatus{137, 9}));
    // A deadline already passed still picks up what is ready now.
    auto rest = c.collect(Clock::now() - 1s);
    ASSERT_TRUE(rest.ok());
    // With sleep dead no writer is left, so the end of the pipe can be seen without waiting.
    EXPECT_TRUE(rest->output_closed);
}

TEST(Process, ReadAllStopsAtTheDeadlineWithWhatCame) {
    auto o = sh("echo early; exec sleep 100");
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    // The child would sleep on after the test, since dropping the handle does not kill by default.
    c.set_kill_on_drop(true);
    auto line = c.std_out().read_line(deadline_after(10s));
    ASSERT_EQ(line->data, "early\n");
    auto all = c.std_out().read_all(deadline_after(100ms));
    ASSERT_TRUE(all.ok());
    // sleep holds the pipe open and writes nothing, so only the deadline can end this read. That
    // is why timed_out is set and eof is not.
    EXPECT_TRUE(all->timed_out);
    EXPECT_FALSE(all->eof);
}

TEST(Process, ExitedChildWithOutputHeldOpenByGrandchild) {
    // The background sleep inherits the output pipe and the shell exits right after printing its
    // pid. The child is then over while its output is still open.
    auto o = sh("sleep 100 & echo $!");
    o.std_out = Stdio::pipe();
    Child c = must_spawn(o);
    // Without a deadline this would wait for the sleeper to let go of the pipe. With one, the exit
    // status is still reported, and output_closed tells that more text could have come.
    auto r = c.collect(deadline_after(1s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->status.has_value());
    EXPECT_EQ(*r->status, (ExitStatus{0, 0}));
    EXPECT_FALSE(r->output_closed);
    ASSERT_FALSE(r->out.empty());
    // The closing newline shows the whole number arrived, so the pid parsed next is not a cut-off
    // one.
    EXPECT_EQ(r->out.back(), '\n');
    const auto sleeper = static_cast<std::uint32_t>(std::stoul(r->out));
    // The sleeper stayed in the child's group, which outlives its leader.
    ASSERT_EQ(test::proc_stat(sleeper)->pgrp, c.pid());
    EXPECT_TRUE(c.kill_group().ok());
    EXPECT_TRUE(test::eventually([&] {
        const auto s = test::proc_stat(sleeper);
        // A zombie counts as ended: the sleeper is not our child, so when it is reaped is up to
        // the process that adopted it.
        return !s || s->state == 'Z';
    }));
    EXPECT_TRUE(c.kill_group().ok());  // an empty group is no error
}

TEST(Process, SpawnFailuresGiveTheSystemsText) {
    test::TempDir dir;
    const auto plain = dir.path() / "not-executable";
    { std::ofstream(plain) << "#!/bin/sh\n"; }

    struct Case {
        std::string program;
        std::optional<std::filesystem::path> cwd;
        std::string error;
    };
    // The last row names a program that exists, so its error can only come from the missing
    // working folder.
    const Case cases[] = {
        {"/nonexistent/program", std::nullopt, "No such file or directory"},
        {"qv-no-such-program-anywhere", std::nullopt, "No such file or directory"},
        {plain.string(), std::nullopt, "Permission denied"},
        {"/bin/true", dir.path() / "missing", "No such file or directory"},
    };
    for (const auto& tc : cases) {
        SpawnOptions o;
        o.program = tc.program;
        o.cwd = tc.cwd;
        o.env = current_environment();
        // Failures to enter the folder or to run the program come back from spawn itself, not as a
        // child that exits with some code.
        auto r = spawn(o);
        ASSERT_FALSE(r.ok()) << tc.program;
        EXPECT_EQ(r.error(), tc.error) << tc.program;
    }

    auto o = sh("true");
    o.std_out = Stdio::file(dir.path() / "missing" / "out.log");
    auto r = spawn(o);
    ASSERT_FALSE(r.ok());
    // For a redirect the path is put before the system's text, since the program's name alone
    // would not tell which file failed.
    EXPECT_EQ(r.error(),
              (dir.path() / "missing" / "out.log").string() + ": No such file or directory");

    auto nul = sh("true");
    // The explicit length 3 keeps the zero byte, where a plain literal would stop at a. A
    // program's argument ends at its first zero byte, so this one could not be passed whole, and
    // spawn refuses it.
    nul.args.push_back(std::string("a\0b", 3));
    EXPECT_FALSE(spawn(nul).ok());
}

TEST(Process, WriteToAChildThatIsGoneIsAnError) {
    // No ignore_sigpipe() here: the write itself must not raise SIGPIPE.
    SpawnOptions o;
    o.program = "/bin/true";
    o.env = current_environment();
    o.std_in = Stdio::pipe();
    Child c = must_spawn(o);
    // Waiting first makes sure the only reader of the pipe is gone. Otherwise part of the write
    // could still succeed.
    ASSERT_TRUE(c.wait()->success());
    auto w = c.std_in().write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Broken pipe");
}

// Each entry in the fd folder is named by its descriptor number. The iterator throws if the folder
// cannot be opened, so the process must still exist.
std::set<std::string> fds_of(std::uint32_t pid) {
    std::set<std::string> fds;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(e.path().filename().string());
    return fds;
}

TEST(Process, NoDescriptorOfOursLeaksIntoTheChild) {
    // An inheritable descriptor opened elsewhere in the program...
    std::FILE* stray = std::fopen("/dev/null", "r");
    // fopen in plain "r" mode does not set close-on-exec, so a bare fork and exec would hand this
    // descriptor down.
    ASSERT_NE(stray, nullptr);
    // ...and the pipes of another child held open meanwhile.
    auto first_opts = sh("exec sleep 100");
    first_opts.std_in = Stdio::pipe();
    first_opts.std_out = Stdio::pipe();
    first_opts.std_err = Stdio::pipe();
    Child first = must_spawn(first_opts);
    first.set_kill_on_drop(true);

    test::TempDir dir;
    auto second_opts = sh("exec sleep 100");
    // A redirect to a file is covered as well: the log must show up as descriptor 1 alone, with no
    // second copy left open.
    second_opts.std_out = Stdio::file(dir.path() / "log");
    Child second = must_spawn(second_opts);
    second.set_kill_on_drop(true);

    // sleep opens and closes files of its own while it starts (locale data),
    // so look until it has settled: a leaked descriptor would stay for good.
    for (const Child* c : {&first, &second}) {
        // The name is checked first so that the descriptors counted are those of sleep, not of the
        // shell before its exec. Exactly 0, 1 and 2 may remain.
        EXPECT_TRUE(test::eventually([&] {
            return test::read_text("/proc/" + std::to_string(c->pid()) + "/comm") == "sleep\n" &&
                   fds_of(c->pid()) == std::set<std::string>{"0", "1", "2"};
        })) << fds_of(c->pid()).size();
    }
    std::fclose(stray);
}

TEST(Process, DroppingDoesNotKillUnlessAsked) {
    std::uint32_t kept = 0;
    std::uint64_t kept_start = 0;
    {
        Child c = must_spawn(sh("exec sleep 100"));
        kept = c.pid();
        // Pids are reused, so the start time is noted while the child is surely there. The pair
        // then names this one process.
        kept_start = test::proc_stat(kept)->start_time;
    }
    auto s = test::proc_stat(kept);
    ASSERT_TRUE(s.has_value());
    // A zombie would still have an entry in /proc, so finding one is not enough to show that the
    // child lives on.
    EXPECT_NE(s->state, 'Z');
    // The handle is gone, so the child can now be reached by its pid alone.
    ASSERT_TRUE(kill_process_tree(kept).ok());
    // Nobody holds it any more: the background reaper collects it.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(kept, kept_start); }));

    std::uint32_t killed = 0;
    std::uint64_t killed_start = 0;
    {
        Child c = must_spawn(sh("exec sleep 100"));
        c.set_kill_on_drop(true);
        killed = c.pid();
        killed_start = test::proc_stat(killed)->start_time;
    }
    // Checked at once, without eventually: with kill on drop the child has been killed and reaped
    // by the time the handle's destructor returns.
    EXPECT_TRUE(test::process_gone(killed, killed_start));
}

TEST(Process, ANewSessionMakesTheChildLeadSessionAndGroup) {
    // Fields 5 and 6 of /proc/self/stat: the process group and the session.
    const char* script = "read -r _ _ _ _ pgrp sid _ < /proc/self/stat; echo \"$$ $pgrp $sid\"";
    // read is built into the shell, so /proc/self is the shell itself and the numbers compare
    // directly with $$.
    for (bool new_session : {false, true}) {
        auto o = sh(script);
        o.new_session = new_session;
        o.std_out = Stdio::pipe();
        Child c = must_spawn(o);
        auto r = c.collect();
        ASSERT_TRUE(r.ok()) << r.error();
        unsigned pid = 0, pgrp = 0, sid = 0;
        ASSERT_EQ(std::sscanf(r->out.c_str(), "%u %u %u", &pid, &pgrp, &sid), 3) << r->out;
        EXPECT_EQ(pid, c.pid());
        EXPECT_EQ(pgrp, c.pid()) << "leads its own group either way";
        // Without a new session the child stays in ours, whose id cannot be the pid of a process
        // just made.
        EXPECT_EQ(sid == c.pid(), new_session);
    }
}

TEST(Process, MovedHandleKeepsOwnership) {
    auto o = sh("echo moved");
    o.std_out = Stdio::pipe();
    Child a = must_spawn(o);
    const auto pid = a.pid();
    Child b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.pid(), pid);
    Child c;
    // Assigning into an empty handle must carry over the pipe as well as the pid, which the
    // collect below relies on.
    c = std::move(b);
    auto r = c.collect();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "moved\n");
    EXPECT_TRUE(r->status->success());
    // A handle that never had a child answers with an error, not with an empty "still running".
    EXPECT_FALSE(Child().try_wait().ok());
}

}  // namespace
}  // namespace qv::platform
