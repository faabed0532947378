// The terminal commands through the real command table, on a real shell in a
// pseudo-terminal.
#include <chrono>
#include <filesystem>
#include <string>

#include "backend/exit_kill.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "terminal/terminal.hpp"
#include "terminal/terminal_support.hpp"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the terminal commands against a live shell and judges them by what the shell prints, which
// arrives as page events recorded by the headless application. A test spawns a shell, types lines
// into it and pumps the event loop until an expected text shows up or a process is gone, each wait
// being limited to 30 seconds. The current child sits in the terminal state and is reached under
// its mutex. Teardown kills the shell and waits for its end before the fixture's members are
// destroyed.
class TerminalTest : public TerminalFixture {
  protected:
    void TearDown() override {
        // Read before the kill, because afterwards the state no longer holds the child and the pid
        // would come back as 0.
        auto pid = shell_pid();
        (void)call("kill_terminal");
        // The reader reaps the shell after its last event: once it is gone no
        // thread of it touches this application any more.
        if (pid) {
            EXPECT_TRUE(wait_gone_pumping(pid));
        }
        shell_.pump();
    }

    // Gives 0 when there is no child. One lock covers both the test and the read, so the child
    // cannot be replaced between them.
    std::uint32_t shell_pid() {
        std::lock_guard lock(state().child_mutex);
        return state().child ? state().child->pid() : 0;
    }

    // A failed ASSERT in a helper leaves only the helper; the calling test is marked failed but
    // carries on.
    void spawn() {
        auto r = call("spawn_terminal");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, Json("Terminal spawned"));
    }

    // Takes the line without its Enter, which the command adds. Success means the text was queued,
    // not that the shell has read it.
    void send(const std::string& line) {
        auto r = call("send_terminal_input", {{"input", line}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
    }

    // Every terminal-output payload so far, in order.
    std::vector<std::string> chunks() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell_.events()) {
            if (name == "terminal-output") out.push_back(Json::parse(payload).get<std::string>());
        }
        return out;
    }
    // Joins everything since the test began, across respawned shells too, so a marker number must
    // not be used twice in one test.
    std::string output() {
        std::string all;
        for (auto& c : chunks()) all += c;
        return all;
    }
    // Waits (bounded) until the output holds `text`.
    bool wait_output(const std::string& text) {
        // Searches the joined output at each poll, so a text split over two chunks is still found.
        return shell_.run_until([&] { return output().find(text) != std::string::npos; }, 30s);
    }
    // Runs `line` and waits for its end: the marker is computed by the shell,
    // so the echo of the typed line never matches it.
    void run_and_wait(const std::string& line, int marker) {
        // With marker 3 the typed text holds M$((3+0))Q, while the shell prints M3Q.
        send(line + "; echo M$((" + std::to_string(marker) + "+0))Q");
        ASSERT_TRUE(wait_output("M" + std::to_string(marker) + "Q")) << output();
    }
    // Whether a child of `parent` runs the program named `name`.
    static bool has_child(std::uint32_t parent, const std::string& name) {
        for (const auto& p : platform::process_snapshot())
            if (p.parent_pid == parent && p.executable.filename() == name) return true;
        return false;
    }
    bool wait_gone_pumping(std::uint32_t pid) {
        return shell_.run_until([&] { return !process_alive(pid); }, 30s);
    }

    fs::path dir_ = make_temp_dir("qv-term-");
};

TEST_F(TerminalTest, WithoutATerminalSendsFailAndKillAnswersNull) {
    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"send_terminal_input", {{"input", "ls"}}},
        {"send_terminal_control", {{"control", "C"}}},
        // The control is not looked at while no terminal exists.
        {"send_terminal_control", {{"control", "d"}}},
    };
    // The first round runs before any spawn, the second after a spawn and a kill; both must answer
    // alike.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            auto r = call(c.command, c.args);
            ASSERT_FALSE(r) << c.command;
            EXPECT_EQ(r.error(), "No terminal process") << c.command << " " << c.args;
        }
        auto k = call("kill_terminal");
        ASSERT_TRUE(k);
        EXPECT_TRUE(k->is_null());
        if (round == 0) {
            spawn();
            (void)call("kill_terminal");
        }
    }
}

TEST_F(TerminalTest, OnlyUpperCaseCAndDAreControls) {
    spawn();
    // The match is exact, with no trimming or case folding. The empty string gives the bare prefix
    // "Unknown control: ".
    for (const char* control : {"c", "d", "CC", "", " C", "x"}) {
        auto r = call("send_terminal_control", {{"control", control}});
        ASSERT_FALSE(r) << control;
        EXPECT_EQ(r.error(), std::string("Unknown control: ") + control);
    }
}

TEST_F(TerminalTest, ALineSentRunsOnce) {
    spawn();
    const fs::path file = dir_ / "once.txt";
    // Appending makes a repeated run visible as a second line, which overwriting would hide.
    send("echo 'one line' >> '" + file.string() + "'");
    run_and_wait("true", 1);
    // An empty text is an empty line.
    send("");
    run_and_wait("true", 2);
    EXPECT_EQ(read_file(file), "one line\n");
}

TEST_F(TerminalTest, ALineEndsInOneEnterSoTheShellPromptsOnce) {
    spawn();
    send("PS1='QP> '");
    run_and_wait("true", 12);
    run_and_wait("true", 13);
    const std::string out = output();
    // Finds the printed marker, not the typed one, so the echoed PS1 assignment lies before it. Up
    // to M13Q only the prompt for the second line may appear; a second Enter after the first line
    // would add another.
    const auto from = out.find("M12Q");
    const std::string between = out.substr(from, out.find("M13Q") - from);
    std::size_t prompts = 0;
    for (auto at = between.find("QP> "); at != std::string::npos; at = between.find("QP> ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 1u) << between;
}

TEST_F(TerminalTest, ControlCInterruptsTheRunningProgram) {
    spawn();
    send("echo S$((1+0))T; sleep 1000; echo A$((7+0))Z");
    ASSERT_TRUE(wait_output("S1T"));
    // Ctrl+C while the program runs, not while the shell is still between
    // the two commands of the line.
    const auto shell = shell_pid();
    ASSERT_TRUE(shell_.run_until([&] { return has_child(shell, "sleep"); }, 30s));
    auto r = call("send_terminal_control", {{"control", "C"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // The shell answers again only once the sleep is gone.
    run_and_wait("true", 3);
    // Marker 3 came after the interrupt, so an A7Z would already be in the output. Its absence
    // shows that Ctrl+C dropped the rest of the line along with the sleep.
    EXPECT_EQ(output().find("A7Z"), std::string::npos);
}

TEST_F(TerminalTest, ControlDAtAnEmptyLineEndsTheShell) {
    spawn();
    // Ctrl+D ends the shell only when no typed text is pending, so the previous line must have run
    // first.
    run_and_wait("true", 4);
    const auto pid = shell_pid();
    ASSERT_TRUE(call("send_terminal_control", {{"control", "D"}}));
    EXPECT_TRUE(wait_gone_pumping(pid));
    // The first send after the end is queued; the writer's write then
    // fails, and the sends after that are refused.
    auto first = call("send_terminal_input", {{"input", "ls"}});
    ASSERT_TRUE(first) << first.error();
    // Sends may still be accepted for a while, so this retries until one is refused. The error
    // differs from "No terminal process" because the dead shell has not been removed by a kill.
    bool refused = shell_.run_until(
        [&] {
            auto r = call("send_terminal_input", {{"input", "ls"}});
            if (r) return false;
            EXPECT_EQ(r.error(), "Failed to send input: sending on a disconnected channel");
            return true;
        },
        30s);
    EXPECT_TRUE(refused);
}

TEST_F(TerminalTest, KillEndsAShellThatIgnoresHangUpAndWaitsOnAJob) {
    spawn();
    const auto pid = shell_pid();
    ASSERT_NE(pid, 0u);
    // With HUP ignored, a hang-up alone cannot end the shell. $! is the pid of the background
    // sleep.
    send("trap '' HUP; sleep 1000 & echo J$!J; wait");
    ASSERT_TRUE(wait_output("J"));
    // The echoed command ends in "wait", so a J directly before the line end comes only from the
    // printed pid.
    ASSERT_TRUE(shell_.run_until([&] { return output().find("J\r\n") != std::string::npos; }, 30s));
    const std::string out = output();
    // For "J4242J" the search starts just before the closing J and finds the opening one; stoul
    // then reads 4242 and stops at the next J.
    const auto start = out.rfind("J", out.find("J\r\n") - 1);
    const auto job = static_cast<std::uint32_t>(std::stoul(out.substr(start + 1)));
    auto r = call("kill_terminal");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(wait_gone_pumping(pid));
    // The shell alone is ended: a job it started runs on.
    EXPECT_TRUE(process_alive(job));
    // The job outlived its shell, so the test has to end it itself or the sleep would linger.
    EXPECT_TRUE(platform::kill_process_tree(job));
    auto after = call("send_terminal_input", {{"input", "ls"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "No terminal process");
}

TEST_F(TerminalTest, TheExitCleanupEndsTheShell) {
    spawn();
    const auto pid = shell_pid();
    send("trap '' HUP; sleep 1000 & echo W$((1+1))W; wait");
    // W2W is printed after the trap was set, so the cleanup meets a shell that already ignores
    // HUP.
    ASSERT_TRUE(wait_output("W2W"));
    backend::kill_tracked_child_processes();
    EXPECT_TRUE(wait_gone_pumping(pid));
}

TEST_F(TerminalTest, ASecondSpawnEndsTheFirstShell) {
    spawn();
    const auto first = shell_pid();
    send("trap '' HUP");
    // Waiting here makes sure the trap is in force before the second spawn; otherwise a plain
    // hang-up could end the first shell.
    run_and_wait("true", 6);
    spawn();
    const auto second = shell_pid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(wait_gone_pumping(first));
    run_and_wait("true", 7);
    EXPECT_TRUE(process_alive(second));
}

TEST_F(TerminalTest, OutputArrivesInOrderInChunksWithInvalidBytesReplaced) {
    spawn();
    run_and_wait("i=0; while [ $i -lt 400 ]; do echo L$i; i=$((i+1)); done", 8);
    const std::string out = output();
    std::size_t at = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "L" + std::to_string(i) + "\r\n";
        // Starting after the previous match checks the order. The line end keeps L1 from matching
        // L10, and it is \r\n because the terminal turns each newline into that pair.
        auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
    const auto all = chunks();
    // The 400 lines come to at least 40 + 450 + 1800 = 2290 bytes, so chunks of at most 1024 must
    // number three or more.
    EXPECT_GT(all.size(), 1u);
    for (const auto& c : all) EXPECT_LE(c.size(), 1024u);

    run_and_wait("printf 'A\\377B\\n'", 9);
    // The shell's printf turns \377 into the byte 0xFF, which is never valid UTF-8 and arrives as
    // U+FFFD. The literal is split because the hex escape would otherwise take in the B.
    EXPECT_NE(output().find("A\xEF\xBF\xBD" "B\r\n"), std::string::npos);
}

TEST_F(TerminalTest, TheTerminalStartsAt120By32AndTakesANewSize) {
    spawn();
    run_and_wait("stty size", 10);
    // stty prints rows before columns, whereas resize takes columns first: resize(100, 40) reads
    // back as "40 100".
    EXPECT_NE(output().find("32 120\r\n"), std::string::npos) << output();
    {
        std::lock_guard lock(state().child_mutex);
        ASSERT_TRUE(state().child->resize(100, 40));
    }
    run_and_wait("stty size", 11);
    EXPECT_NE(output().find("40 100\r\n"), std::string::npos) << output();
}

TEST_F(TerminalTest, TheShellIsShellWhenItNamesAnExecutableElseBinSh) {
    write_file(dir_ / "plain.txt", "not a program");
    fs::create_directory(dir_ / "folder");
    struct Case {
        std::optional<std::string> shell;
        std::string expected;
    };
    // nullopt stands for an unset variable. A bare "bash" falls back, as does a file without
    // execute permission or a directory.
    const Case cases[] = {
        {"/bin/sh", "/bin/sh"},
        {"/bin/bash", "/bin/bash"},
        {std::nullopt, "/bin/sh"},
        {"", "/bin/sh"},
        {"bash", "/bin/sh"},
        {(dir_ / "missing").string(), "/bin/sh"},
        {(dir_ / "plain.txt").string(), "/bin/sh"},
        {(dir_ / "folder").string(), "/bin/sh"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"SHELL", c.shell}};
        EXPECT_EQ(terminal::shell_program(), fs::path(c.expected)) << c.shell.value_or("(unset)");
    }
}

TEST_F(TerminalTest, AShellThatCannotStartIsReportedAndItsQueueIsDead) {
    const fs::path bad = dir_ / "bad-shell";
    // The 12 bytes open with the ELF signature but hold no valid header, so the system refuses to
    // execute them. The literal is split so that the E is not read as part of the hex escape.
    write_file(bad, std::string("\x7f" "ELF garbage", 12));
    // Execute permission gets the file past the check in shell_program, so the failure comes from
    // starting it and not from a fallback to /bin/sh.
    fs::permissions(bad, fs::perms::owner_all);
    env_.set("SHELL", bad.string());
    auto r = call("spawn_terminal");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to spawn shell: Exec format error");
    EXPECT_EQ(shell_pid(), 0u);
    // After a failed spawn there is no child, yet sends report a disconnected channel, not "No
    // terminal process".
    auto in = call("send_terminal_input", {{"input", "ls"}});
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), "Failed to send input: sending on a disconnected channel");
    auto ctl = call("send_terminal_control", {{"control", "C"}});
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error(), "Failed to send control: sending on a disconnected channel");
    // A new spawn leaves that state.
    env_.set("SHELL", "/bin/sh");
    spawn();
    run_and_wait("true", 12);
}

}  // namespace
}  // namespace qv::testing
