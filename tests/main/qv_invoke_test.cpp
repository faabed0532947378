/*
 * Runs the built qv-invoke as a child process and judges it by its exit code, standard output and
 * standard error. Arguments come in pairs, a command name followed by its JSON, and each pair is
 * answered by one line holding either "ok" or "err". The tests give each run a temporary HOME
 * where stored data matters, so files written before the run are what the program finds and files
 * left after it can be examined. Answers must stay alone on standard output, while trace, console,
 * log and event lines belong to standard error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "backend/backend_fixtures.hpp"
#include "config/config.hpp"
#include "tools/support/test_env.hpp"

namespace qv {
namespace {

TEST(QvInvoke, AnswersEachCallOnItsOwnLine) {
    testing::TempHome home;
    // The second name ends in a space. Names are matched exactly, so it is not taken for
    // list_topics. An unknown command is an ordinary answer: the next call still runs and the exit
    // code stays 0.
    auto r = testing::run_program({QV_INVOKE, "no_such_command", "{}", "list_topics ", "{\"x\":1}"},
                                  {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The two spaces in the second line are the name's own trailing space and the one before "not
    // found".
    EXPECT_EQ(r.out,
              "{\"err\":\"Command no_such_command not found\"}\n"
              "{\"err\":\"Command list_topics  not found\"}\n");
}

TEST(QvInvoke, BadUsageExitsWithTwo) {
    // The cases are no call at all, a name without its arguments, arguments that do not parse, and
    // the flag followed by nothing or by half a pair. Each must be rejected before any answer is
    // printed, hence the empty output.
    for (auto args :
         std::vector<std::vector<std::string>>{{QV_INVOKE},
                                               {QV_INVOKE, "get_crash_log"},
                                               {QV_INVOKE, "get_crash_log", "{not json"},
                                               {QV_INVOKE, "--events"},
                                               {QV_INVOKE, "--events", "get_crash_log"}}) {
        auto r = testing::run_program(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
    }
}

TEST(QvInvoke, TraceLinesGoToStandardError) {
    testing::TempHome home;
    auto r = testing::run_program({QV_INVOKE, "nothing_here", "{}"},
                                  {{"HOME", home.path().string()}, {"DRAVIK_STARTUP_DIAGNOSTICS", ""}});
    EXPECT_EQ(r.exit_code, 0);
    // Both lines are searched for as one string, so nothing may come between them. An unknown
    // command is traced like a known one.
    EXPECT_NE(r.err.find("[native-dispatch] begin nothing_here\n[native-dispatch] returned nothing_here\n"),
              std::string::npos)
        << r.err;
}

// The qv-invoke the README names, as built: it finds the backend bundle and
// the runtime beside itself, with no developer tree and a HOME of its own.
TEST(QvInvoke, TheBuiltOneReachesTheBackendFromAFreshHome) {
    testing::TempHome home;
    const std::filesystem::path program = QV_INVOKE_BY_HAND;
    // EXPECT rather than ASSERT, so one run reports both files if neither is there.
    for (const char* beside : {"bundle/index.js", "bundled-node/node"})
        EXPECT_TRUE(std::filesystem::exists(program.parent_path() / beside)) << beside;
    // Both calls share one process and one HOME, so the list must show what the first call
    // created. The nullopt asks for DRAVIK_DEV to be unset in the child, whatever the developer's
    // shell has.
    auto r = testing::run_program(
        {program.string(), "create_project", R"({"name":"Alpha"})", "list_projects", "{}"},
        {{"HOME", home.path().string()}, {"DRAVIK_DEV", std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<nlohmann::json> replies;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
    // The size is asserted first because the lines below index replies[0] and replies[1].
    ASSERT_EQ(replies.size(), 2u) << r.out << r.err;
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    const auto project = replies[0]["ok"];
    EXPECT_EQ(project["name"], "Alpha");
    EXPECT_FALSE(project.value("id", "").empty()) << project;
    // Whole-value equality: the list holds exactly the created project, with the same id, and
    // nothing else.
    EXPECT_EQ(replies[1], (nlohmann::json{{"ok", nlohmann::json::array({project})}}));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "backend.sqlite3"));
}

TEST(QvInvoke, PrintsARecordAsItsWriterWritesIt) {
    testing::TempHome home;
    const std::string file = R"({"voiceSpeed":1.1,"aiName":"Ava","llmModel":"m1"})";
    testing::write_file(home.data_dir() / "config.json", file);
    // The expected text comes from the program's own reader and writer, so members that the file
    // leaves out need not be spelled here.
    auto record = config::config_from_json_text(file);
    ASSERT_TRUE(record) << record.error();
    auto r = testing::run_program({QV_INVOKE, "get_config", "{}"}, {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":" + config::write_config_json(*record) + "}\n");
    // The comparison above would still hold if the writer changed its number form, so the short
    // form of 1.1 is checked on its own.
    EXPECT_NE(r.out.find(R"("voiceSpeed":1.1,)"), std::string::npos) << r.out;
}

TEST(QvInvoke, DeepArgumentsGetTheReadersSentence) {
    testing::TempHome home;
    // The opening {"projectId": takes 13 columns and the object is level 1. The 127th bracket
    // therefore stands at column 13 + 127 = 140 and opens level 128, which is where the expected
    // message places the error. The reader stops there, long before the 100000th bracket.
    const std::size_t depth = 100000;
    const auto args = home.path() / "deep.json";
    testing::write_file(args, "{\"projectId\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    // An argument starting with @ names a file to read the JSON from. This text is 200014 bytes,
    // more than Linux accepts in a single argument. The second call passes valid JSON that is not
    // an object, so the key lookup fails instead of the parser.
    auto r = testing::run_program({QV_INVOKE, "list_topics", "@" + args.string(), "list_topics", "[[1]]"},
                                  {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"err\":\"recursion limit exceeded at line 1 column 140\"}\n"
              "{\"err\":\"invalid args `projectId` for command `list_topics`: command list_topics "
              "missing required key projectId\"}\n");
}

// Standard output carries the answers alone: the console lines of a command
// go to standard error, and with --events each page event as one JSON line.
TEST(QvInvoke, ConsoleLinesAndEventsGoToStandardError) {
    // Kept as one string, so the search also fixes the order: speaking-ended comes directly before
    // voice-state.
    const std::string events =
        "{\"event\":\"speaking-ended\",\"payload\":\"stopped\"}\n"
        "{\"event\":\"voice-state\",\"payload\":\"listening\"}\n";
    for (bool with_events : {false, true}) {
        testing::TempHome home;
        std::vector<std::string> argv{QV_INVOKE, "stop_speaking", "{}", "no_such_command", "{}"};
        // The flag goes after the program path and before the first pair.
        if (with_events) argv.insert(argv.begin() + 1, "--events");
        auto r = testing::run_program(argv, {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "{\"ok\":null}\n{\"err\":\"Command no_such_command not found\"}\n")
            << with_events;
        EXPECT_NE(r.err.find("🔇 Speech stopped by mute toggle\n"), std::string::npos) << r.err;
        // Comparing with with_events tests both directions: the events must be there with the flag
        // and absent without it.
        EXPECT_EQ(r.err.find(events) != std::string::npos, with_events) << r.err;
        // Broader than the line above: without the flag, no event of any name may appear.
        EXPECT_EQ(r.err.find("{\"event\":") != std::string::npos, with_events) << r.err;
    }
}

// Log lines of the voice and support commands go to standard error whatever
// SPDLOG_LEVEL lets through; standard output holds one JSON answer per call.
TEST(QvInvoke, LogLinesNeverReachTheAnswers) {
    // Whether a command succeeds does not matter here; an "err" answer counts as well.
    // stop_speaking stands twice on purpose of the count: 14 calls must give 14 lines.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"stop_speaking", "{}"},
        {"start_voice_recognition", R"({"wakeWord":"hey"})"},
        {"stop_voice_recognition", "{}"},
        {"set_voice_awake", R"({"awake":true})"},
        {"speak_guide", R"({"text":"Hello"})"},
        {"speak_greeting", R"({"text":"Hi"})"},
        {"stop_speaking", "{}"},
        {"support_device_info", "{}"},
        {"support_desk_voice_active", R"({"sessionId":"s1","active":true})"},
        {"support_desk_history", "{}"},
        {"support_desk_insights", "{}"},
        {"support_desk_speech", R"({"text":"hi"})"},
        {"support_desk_ask", R"({"questionJson":"{\"question\":\"\"}"})"},
        {"support_desk_feedback", R"({"feedbackJson":"{}"})"},
    };
    std::vector<std::string> argv{QV_INVOKE};
    for (const auto& [name, args] : calls) {
        argv.push_back(name);
        argv.push_back(args);
    }
    // The empty optional stands for a run with SPDLOG_LEVEL unset.
    for (std::optional<std::string> level : {std::optional<std::string>(), std::optional<std::string>("info"),
                                             std::optional<std::string>("trace")}) {
        SCOPED_TRACE(level.value_or("(unset)"));
        testing::TempHome home;
        auto r = testing::run_program(argv, {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", level}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::istringstream lines(r.out);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            // With exceptions turned off, a bad line gives a discarded value, so the failure
            // message can show the line itself.
            auto value = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(value.is_discarded()) << "not JSON: " << line;
            // Exactly one key, so an answer cannot carry "ok" and "err" together.
            ASSERT_TRUE(value.is_object() && value.size() == 1 && (value.contains("ok") || value.contains("err")))
                << line;
        }
        EXPECT_EQ(count, calls.size()) << r.out;
        // The logger is on and honours the level: info lets this one through.
        EXPECT_EQ(r.err.find("Stopping voice recognition") != std::string::npos, level.has_value()) << r.err;
    }
}

// force_schedule_tick answers at once; on the host of the active business the
// forced pass runs (as under the program's setup) and ends before qv-invoke
// exits, its console line and event on standard error.
TEST(QvInvoke, ForcedJobPassRunsOnTheHostBeforeExit) {
    testing::BackendTree tree((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_reply_backend.js"));
    // The same text goes into the backend's reply and the expected event, so the event's payload
    // must match it byte for byte. Its keys are already in alphabetical order, so sorting them
    // would change nothing.
    const std::string fired = R"({"id":"j1","name":"Morning report","status":"ok"})";
    struct Case {
        const char* name;
        const char* connection;
        bool runs;
    } cases[] = {
        {"host", R"({"businessId":"default","isHost":true})", true},
        {"not the host", R"({"businessId":"default","isHost":false})", false},
    };
    for (const auto& c : cases) {
        testing::TempHome home;
        // This file decides the case: both name the same business and differ only in isHost.
        testing::write_file(home.data_dir() / "workspace-pilots" / "default.json", c.connection);
        testing::write_file(home.path() / "reply.txt",
                            R"({"success":true,"data":{"firedJobs":[)" + fired + "]}}");
        const auto log = home.path() / "log.jsonl";
        auto r = testing::run_program({QV_INVOKE, "--events", "force_schedule_tick", "{}"},
                                      {{"HOME", home.path().string()},
                                       {"FAKE_REPLY_FILE", (home.path() / "reply.txt").string()},
                                       {"FAKE_LOG_FILE", log.string()}});
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        // The answer is the same on both machines; only standard error and the backend's log show
        // whether the pass ran.
        EXPECT_EQ(r.out, "{\"ok\":null}\n") << c.name;
        EXPECT_EQ(
            r.err.find("[force-tick] Fired missed job: Morning report\n") != std::string::npos,
            c.runs)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("{\"event\":\"scheduler-fired\",\"payload\":" + fired + "}\n") !=
                      std::string::npos,
                  c.runs)
            << c.name << ": " << r.err;
        if (!c.runs) {
            EXPECT_FALSE(std::filesystem::exists(log)) << c.name;
            continue;
        }
        // The whole file is parsed as one JSON document, and a second logged request would make
        // the parse throw. So this also checks that the pass sent a single request.
        const auto sent = nlohmann::json::parse(testing::read_file(log));
        EXPECT_EQ(sent["args"], nlohmann::json::array({"schedule-tick"})) << sent;
    }
}

}  // namespace
}  // namespace qv
