// Finding the engine and starting it as the local model server, with the
// fake engine program and the fake server it starts.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory_engine/engine.hpp"
#include "memory_engine/memory_error.hpp"
#include "memory_engine/memory_support.hpp"
#include "platform/process_info.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class EngineLookup : public MemoryEngineTest {};
class EngineStart : public MemoryEngineTest {};

// Our own children running exactly `argv`: other suites running beside this
// one start the same fake commands.
std::vector<std::uint32_t> children_running(const std::vector<std::string>& argv) {
    std::vector<std::uint32_t> out;
    const auto self = platform::current_pid();
    // Only direct children with exactly this argument list count, so a grandchild running the same
    // command is not found.
    for (const auto& p : platform::process_snapshot())
        if (p.parent_pid == self && p.command_line == argv) out.push_back(p.pid);
    return out;
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search moves on by one character, so it counts occurrences, overlapping ones too, and
    // not lines: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(EngineLookup, CheckInstalledIsTrueForAnAnsweringServerOrAWorkingProgram) {
    EXPECT_EQ(call("check_ollama_installed").value, json(false));
    {
        // The server lives only in this block. Once it is gone, the next true answer has to come
        // from the program on PATH.
        FakeOllamaServer server(port_);
        ASSERT_TRUE(server.ready());
        EXPECT_EQ(call("check_ollama_installed").value, json(true));
    }
    put_fake_on_path();
    EXPECT_EQ(call("check_ollama_installed").value, json(true));
    // The program is still on PATH, but its version run now fails, so being found is not enough.
    env_.set("FAKE_OLLAMA_VERSION", "fail");
    EXPECT_EQ(call("check_ollama_installed").value, json(false));
}

TEST_F(EngineLookup, CandidatesComeInOrderAndTheManagedCopyNeedsItsMarker) {
    const fs::path current = engine_dir() / "current";
    fs::create_directories(current);
    // The empty entry between the two colons yields no candidate. The expected order is the engine
    // folder, the two fixed system folders, then the PATH entries from left to right.
    env_.set("PATH", "/opt/a::/opt/b");
    const std::vector<fs::path> without_marker = {engine_dir() / "ollama", "/usr/local/bin/ollama",
                                                  "/usr/bin/ollama", "/opt/a/ollama",
                                                  "/opt/b/ollama"};
    EXPECT_EQ(memory_engine::ollama_candidates(), without_marker);
    // An empty marker is enough, since its presence alone adds the managed copy, and it goes to
    // the front of the list.
    write_file(current / ".dravik-install-complete", "");
    auto with_marker = memory_engine::ollama_candidates();
    ASSERT_FALSE(with_marker.empty());
    EXPECT_EQ(with_marker.front(), current / "ollama");
    EXPECT_EQ(with_marker.size(), without_marker.size() + 1);
}

TEST_F(EngineLookup, OnlyAProgramWhoseVersionRunEndsWithZeroCounts) {
    const fs::path fake = install_fake_ollama(work_ / "progs");
    const fs::path text = work_ / "progs" / "notes.txt";
    write_file(text, "not a program\n");
    const fs::path no_interpreter = work_ / "progs" / "plain";
    write_file(no_interpreter, "just words\n");
    // The file may be executed but has no interpreter line, so it passes a permission check and
    // still cannot run as a program.
    fs::permissions(no_interpreter, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        fs::path path;
        std::string version_mode;
        bool runs;
    };
    // The same fake gives both answers depending on its version mode. The text files, the folder
    // and the missing path must each give a plain false.
    const Case cases[] = {
        {fake, "ok", true},
        {fake, "fail", false},
        {text, "ok", false},
        {no_interpreter, "ok", false},
        {work_ / "progs", "ok", false},
        {work_ / "missing", "ok", false},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_OLLAMA_VERSION", c.version_mode);
        EXPECT_EQ(memory_engine::ollama_binary_runs(c.path), c.runs)
            << c.path << " " << c.version_mode;
    }
}

TEST_F(EngineLookup, AHangingVersionRunIsEndedAndDoesNotCount) {
    const fs::path fake = install_fake_ollama(work_ / "progs");
    env_.set("FAKE_OLLAMA_VERSION", "hang");
    // The limit is 300 ms while the fake's sleep would last 60 seconds. The check that follows
    // shows that the child was ended and not just abandoned.
    EXPECT_FALSE(memory_engine::ollama_binary_runs(fake, 300ms));
    EXPECT_TRUE(children_running({"sleep", "60"}).empty());
}

TEST_F(EngineLookup, TheSearchSkipsAManagedCopyWithoutMarkerAndBrokenCopies) {
    const fs::path on_path = put_fake_on_path() / "ollama";
    const fs::path managed = install_fake_ollama(engine_dir() / "current");
    // Both copies work, but the managed one has no marker yet, so the one on PATH is chosen.
    // Adding the marker reverses the choice.
    EXPECT_EQ(memory_engine::find_ollama_executable(), on_path);
    write_file(engine_dir() / "current" / ".dravik-install-complete", "");
    EXPECT_EQ(memory_engine::find_ollama_executable(), managed);
    // The older layout is a shell script that fails its version run.
    write_file(engine_dir() / "ollama", "#!/bin/sh\nexit 1\n");
    fs::permissions(engine_dir() / "ollama", fs::perms::owner_all, fs::perm_options::replace);
    // Without the marker the managed copy drops out, and the failing script is now the earlier
    // candidate. The search has to go past it to the copy on PATH.
    fs::remove(engine_dir() / "current" / ".dravik-install-complete");
    EXPECT_EQ(memory_engine::find_ollama_executable(), on_path);
}

TEST_F(EngineStart, StartsTheProgramFoundOnPathAndWaitsUntilItAnswers) {
    put_fake_on_path();
    auto first = call("ensure_ollama_running");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, json("started"));
    EXPECT_EQ(fake_server_pids().size(), 1u);
    EXPECT_TRUE(call("list_ollama_models").ok);
    const auto lines = record_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The address is handed to the program through its environment. No model folder has been saved
    // in this test, so OLLAMA_MODELS stays unset.
    EXPECT_EQ(lines[0],
              "serve OLLAMA_HOST=127.0.0.1:" + std::to_string(port_) + " OLLAMA_MODELS=<unset>");
    EXPECT_EQ(count_lines_with(read_file(engine_dir() / "server.log"), "fake engine serving on"),
              1u);

    // The server from the first call still answers, so no second launch is made and the record
    // stays at one line.
    EXPECT_EQ(call("ensure_ollama_running").value, json("already_running"));
    EXPECT_EQ(record_lines().size(), 1u);
}

TEST_F(EngineStart, EachStartAppendsToTheSameLogAndPassesTheSavedModelFolder) {
    put_fake_on_path();
    fs::create_directories(engine_dir());
    write_file(engine_dir() / "server.log", "earlier run\n");
    write_file(engine_dir() / "model-path.json", R"("/srv/qv models")");
    ASSERT_EQ(call("ensure_ollama_running").value, json("started"));
    // The running server has to go first, or the second call would answer "already_running" and
    // launch nothing.
    for (auto pid : fake_server_pids()) (void)platform::kill_process_tree(pid, 5s);
    ASSERT_EQ(call("ensure_ollama_running").value, json("started"));
    const std::string log = read_file(engine_dir() / "server.log");
    // A match at position 0 means that the log still begins with the earlier text, so the starts
    // appended to the file and did not truncate it.
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u);
    EXPECT_EQ(count_lines_with(log, "fake engine serving on"), 2u);
    for (const auto& line : record_lines())
        EXPECT_NE(line.find("OLLAMA_MODELS=/srv/qv models"), std::string::npos) << line;
}

TEST_F(EngineStart, AServeThatEndsBeforeAnsweringGivesItsExitCode) {
    put_fake_on_path();
    const std::pair<std::string, std::string> cases[] = {
        {"exit", "exit code: 1"}, {"killed", "exit code: 137"},  // SIGKILL: 128 + 9
    };
    // In both modes the serve process ends before it answers. The start must notice that and give
    // the exit code instead of waiting out the readiness time.
    for (const auto& [mode, code] : cases) {
        env_.set("FAKE_OLLAMA_SERVE", mode);
        EXPECT_EQ(
            call_error("ensure_ollama_running"),
            "[memory:service:process_exited] Ollama exited during startup (" + code +
                "). Inspect the local Ollama server.log; check port 11434 and operating-system "
                "support, then retry.");
    }
    // What the failing process printed lands in server.log, the file the error message sends the
    // user to.
    EXPECT_NE(read_file(engine_dir() / "server.log").find("address already in use"),
              std::string::npos);
}

TEST_F(EngineStart, NoWorkingProgramFailsAndCreatesNothing) {
    EXPECT_EQ(
        call_error("ensure_ollama_running"),
        "[memory:service:not_installed] No working Ollama installation was found. Retry memory "
        "setup to install it.");
    // The search for a program comes before the engine folder is made, so a failed search leaves
    // nothing on disk.
    EXPECT_FALSE(fs::exists(engine_dir()));
}

TEST_F(EngineStart, AnEngineFolderOrLogThatCannotBeWrittenStopsTheStart) {
    put_fake_on_path();
    // ~/.dravik a plain file: the engine folder cannot be made.
    write_file(home_->data_dir(), "in the way");
    EXPECT_EQ(call_error("ensure_ollama_running"),
              "[memory:service:log_unwritable] Cannot create the local memory log folder. Check "
              "permissions.");
    // Removing the plain file lets the next call get past the folder step, so that it fails at
    // opening the log instead.
    fs::remove(home_->data_dir());
    // server.log a folder: it cannot be opened for appending.
    fs::create_directories(engine_dir() / "server.log");
    EXPECT_EQ(call_error("ensure_ollama_running"),
              "[memory:service:log_unwritable] Cannot write the local memory service log. Check "
              "permissions.");
    // Both failures come before the launch, so the fake was never run.
    EXPECT_TRUE(record_lines().empty());
}

TEST_F(EngineStart, AnUnreadableModelFolderSettingStopsTheStartAfterTheLogExists) {
    put_fake_on_path();
    fs::create_directories(engine_dir());
    // This is valid JSON but a number, where the saved folder is a string. It stops the start
    // instead of being ignored in favour of a default folder.
    write_file(engine_dir() / "model-path.json", "42");
    EXPECT_EQ(
        call_error("ensure_ollama_running"),
        "[memory:service:model_path_invalid] The saved model-folder configuration is invalid. "
        "Choose the model folder again in Settings.");
    // The log exists but the record is empty, which fixes the order: open the log, read the model
    // folder, then launch.
    EXPECT_TRUE(fs::exists(engine_dir() / "server.log"));
    EXPECT_TRUE(record_lines().empty());
}

TEST_F(EngineStart, TwoConcurrentStartsMakeOneServer) {
    put_fake_on_path();
    // The launch policy forces a separate thread for each call, so the two can really overlap. A
    // deferred call would only run at get, one after the other.
    auto a = std::async(std::launch::async, [&] { return call("ensure_ollama_running"); });
    auto b = std::async(std::launch::async, [&] { return call("ensure_ollama_running"); });
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_TRUE(ra.ok && rb.ok) << ra.value << " " << rb.value;
    // Either thread may win, so the answers are compared without regard to order: one call starts
    // the server and the other finds it answering.
    const std::multiset<std::string> answers = {ra.value.get<std::string>(),
                                                rb.value.get<std::string>()};
    EXPECT_EQ(answers, (std::multiset<std::string>{"already_running", "started"}));
    EXPECT_EQ(fake_server_pids().size(), 1u);
    EXPECT_EQ(record_lines().size(), 1u);
}

TEST_F(EngineStart, AStartThatNeverAnswersTimesOutAndIsEnded) {
    put_fake_on_path();
    env_.set("FAKE_OLLAMA_SERVE", "hang");
    memory_engine::EngineStartOptions quick;
    // The wait is cut from its usual length to 1.5 seconds to keep the test short. The expected
    // message still says 45 seconds because its text does not follow this option.
    quick.readiness = 1500ms;
    quick.poll = 100ms;
    auto r = memory_engine::ensure_ollama_running(quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "[memory:service:startup_timeout] Ollama did not become ready within 45 seconds. "
              "Inspect the local Ollama server.log, check port 11434, and retry.");
    // Timing out also has to end the launched process, or its 120-second sleep would still be
    // among our children.
    EXPECT_TRUE(children_running({"sleep", "120"}).empty());
}

// An answering server needs no lock, so the start succeeds even once the
// lock is poisoned; the poisoning happens in a child process of its own.
bool already_running_while_poisoned() {
    // The work throws instead of returning an error result, so the exception leaves run while the
    // lock is held, and that is what poisons it. The exception passes on to the caller, hence the
    // catch below.
    std::function<Result<int>()> faulty = []() -> Result<int> { throw std::runtime_error("boom"); };
    try {
        (void)memory_engine::memory_setup_lock().run<int>("service", "x", faulty);
    } catch (const std::runtime_error&) {
    }
    auto r = memory_engine::ensure_ollama_running();
    return r.ok() && *r == "already_running";
}

TEST_F(EngineStart, AnAnsweringServerIsAlreadyRunningEvenWithAPoisonedLock) {
    // In this style the child runs the test binary afresh and repeats this test from its
    // beginning, so it has its own fixture and server. The poisoned lock stays in that process and
    // cannot disturb later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Held in an optional so that the child can destroy it by hand: std::exit does not run the
    // destructors of local objects.
    std::optional<FakeOllamaServer> server(std::in_place, port_);
    ASSERT_TRUE(server->ready());
    // The child ends by exit, so it stops its own server and folders first.
    EXPECT_EXIT(
        {
            const bool ok = already_running_while_poisoned() && !fs::exists(engine_dir());
            server.reset();
            TearDown();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::testing
