// One pass against the recording fake backend and the stand-in bridge: what
// the backend is sent, the records, the event and the alert.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "heartbeat/heartbeat_run.hpp"
#include "heartbeat/heartbeat_support.hpp"
#include "settings/bridge_token.hpp"

namespace qv::heartbeat {
namespace {

using Json = nlohmann::json;
using testing::FakeBridge;
using testing::workspace_with;

// Follows a triggered pass from the backend call to everything it leaves behind: the returned
// execution, the stored run, the event to the shell and the alert to the bridge. Each fixture test
// loads a checklist with `init`, sets the backend's replies, triggers, and then compares these
// outputs with one another. A pass that fails or finds nothing to run must leave the earlier run
// and the events as they were. The last test calls `read_answer` and `summarize` directly to pin
// how an agent's text becomes a status, a message and a summary.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Building the reply with `dump` escapes the line breaks in the answer, so the STATUS and MESSAGE
// lines arrive inside one JSON string.
std::string envelope(const std::string& answer) {
    return Json{{"success", true}, {"data", {{"response", answer}}}}.dump();
}

// The prompt, line by line as the agent must get it.
std::string expected_prompt(const std::string& text) {
    const std::vector<std::string> lines = {
        "Perform this heartbeat check:",
        "",
        "Check: " + text,
        "",
        "Instructions:",
        "1. Evaluate the current status of this check",
        "2. Determine if this is OK, WARNING, or ALERT",
        "3. Provide a brief message (1-2 sentences)",
        "",
        "Respond in this exact format:",
        "STATUS: [OK|WARNING|ALERT|ERROR]",
        "MESSAGE: [Your brief message]",
        "",
        "If you cannot perform this check or lack the necessary information, respond with:",
        "STATUS: ERROR",
        "MESSAGE: Cannot perform check - [reason]",
        "",
        "Start your evaluation now:",
    };
    std::string out;
    // The line break goes before each line but the first, so the prompt ends without one. The
    // tests compare the prompt whole, and one extra byte would fail them.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

class HeartbeatRunTest : public testing::HeartbeatTest {
  protected:
    void init(const std::string& text) {
        ws_ = workspace_with(text);
        auto a = call("heartbeat_init", {{"workspaceDir", ws_.string()}});
        // On failure this returns from `init` only; the test that called it goes on.
        ASSERT_TRUE(a.ok) << a.value;
    }
    void TearDown() override {
        HeartbeatTest::TearDown();
        std::filesystem::remove_all(ws_);
    }
    Json last_execution() { return call("heartbeat_status").value["lastExecution"]; }
    std::filesystem::path ws_;
};

TEST_F(HeartbeatRunTest, APassWithIssuesIsRecordedToldAndAlerted) {
    // The ticked item in the middle must be passed over, which leaves two backend calls and two
    // results.
    init("- [ ] Disk space [target=ui] [channel=email]\n- [x] Skipped\n- [ ] Backups\n");
    reply_with(envelope("status: warning\nmessage: Disk almost full"));
    // The two clock readings enclose the call, so the times can be checked as one chain: before,
    // run start, first result, second result, execution, run end, after. Neighbours may be equal,
    // since a step can take less than a millisecond.
    const auto before = now_ms();
    auto pass = call("heartbeat_trigger");
    const auto after = now_ms();
    ASSERT_TRUE(pass.ok) << pass.value;

    // The five texts of each backend call, in check order.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].args, Json::array({"send-agent-message", "default", "general",
                                         expected_prompt("Disk space"), ""}));
    EXPECT_EQ(sent[1].args, Json::array({"send-agent-message", "default", "general",
                                         expected_prompt("Backups"), ""}));

    // HeartbeatExecution, key for key.
    const Json& e = pass.value;
    // With the number of keys fixed at four, the checks on status, summary, timestamp and results
    // cover the complete record.
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e["status"], "HEARTBEAT_ALERT");
    EXPECT_EQ(e["summary"],
              "2 issue(s) detected:\n  disk-space: Disk almost full\n  backups: Disk almost full");
    ASSERT_TRUE(e["timestamp"].is_number_integer());
    ASSERT_EQ(e["results"].size(), 2u);
    const Json& r0 = e["results"][0];
    EXPECT_EQ(r0.size(), 6u);
    EXPECT_EQ(r0["check_id"], "disk-space");
    EXPECT_EQ(r0["status"], "warning");
    EXPECT_EQ(r0["message"], "Disk almost full");
    EXPECT_EQ(r0["target"], "ui");
    EXPECT_EQ(r0["channel"], "email");
    const Json& r1 = e["results"][1];
    EXPECT_EQ(r1["check_id"], "backups");
    EXPECT_EQ(r1["target"], nullptr);  // defaultTarget is not applied
    EXPECT_EQ(r1["channel"], nullptr);
    EXPECT_LE(before, r0["timestamp"].get<std::int64_t>());
    EXPECT_LE(r0["timestamp"].get<std::int64_t>(), r1["timestamp"].get<std::int64_t>());
    EXPECT_LE(r1["timestamp"].get<std::int64_t>(), e["timestamp"].get<std::int64_t>());
    EXPECT_LE(e["timestamp"].get<std::int64_t>(), after);

    // HeartbeatRun, key for key.
    Json run = last_execution();
    EXPECT_EQ(run.size(), 7u);
    const auto start = run["start_time"].get<std::int64_t>();
    // The id is the start time cut down to whole seconds: a start of 1700000000123 gives
    // `hb-1700000000`.
    EXPECT_EQ(run["id"], "hb-" + std::to_string(start / 1000));
    EXPECT_LE(before, start);
    EXPECT_LE(start, r0["timestamp"].get<std::int64_t>());
    EXPECT_LE(e["timestamp"].get<std::int64_t>(), run["end_time"].get<std::int64_t>());
    EXPECT_LE(run["end_time"].get<std::int64_t>(), after);
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["checks"], 2);
    // Results that are not OK count as alerts, so the two warnings give 2.
    EXPECT_EQ(run["alerts"], 2);
    EXPECT_EQ(run["response"], e);

    // The event carries the same execution; the alert carries the summary and the token.
    auto told = events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, e);
    // On the wire the keys keep the records' order.
    const std::string text = shell_.events().back().second;
    // The raw text is searched because a parsed `nlohmann::json` object sorts its keys and would
    // hide their order. `rfind` with position 0 tests whether the text begins with the given
    // piece.
    EXPECT_EQ(text.rfind(R"({"timestamp":)", 0), 0u) << text;
    EXPECT_NE(
        text.find(
            R"(,"status":"HEARTBEAT_ALERT","results":[{"check_id":"disk-space","status":"warning",)"
            R"("message":"Disk almost full","timestamp":)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(,"target":"ui","channel":"email"},{"check_id":"backups")"),
              std::string::npos)
        << text;
    // The alert is waited for, since it may reach the bridge after the command has returned;
    // reading the first request without this could find none.
    ASSERT_TRUE(FakeBridge::instance().wait_for(1));
    auto alert = FakeBridge::instance().requests().at(0);
    EXPECT_EQ(alert.method, "POST");
    EXPECT_EQ(alert.path, "/admin/broadcast-alert");
    EXPECT_EQ(alert.headers["content-type"], "application/json");
    EXPECT_EQ(alert.headers["x-dravik-admin-token"], settings::process_bridge_admin_token());
    // The body is compared as text, which fixes the order of its keys too. Dumping the summary as
    // JSON gives the escaped form of its line breaks.
    EXPECT_EQ(alert.body,
              "{\"alertType\":\"heartbeat\",\"title\":\"\xF0\x9F\x93\xA1 Zeroriro Ririd "
              "Alert\",\"alertBody\":" +
                  Json(e["summary"]).dump() + "}");
}

TEST_F(HeartbeatRunTest, AllOkIsToldOnlyWithShowOkAndNeverAlerted) {
    reply_with(envelope("STATUS: OK\nMESSAGE: All good"));
    init("- [ ] one\n- [ ] two\n");
    auto quiet = call("heartbeat_trigger");
    ASSERT_TRUE(quiet.ok) << quiet.value;
    EXPECT_EQ(quiet.value["status"], "HEARTBEAT_OK");
    // With no issue there is nothing to sum up, so the summary key is present and null.
    EXPECT_EQ(quiet.value["summary"], nullptr);
    Json run = last_execution();
    EXPECT_EQ(run["checks"], 2);
    EXPECT_EQ(run["alerts"], 0);
    // `showOk` is off unless the file sets it, so the pass is recorded in the status but no event
    // is sent.
    EXPECT_TRUE(events().empty());

    init("---\nshowOk: true\n---\n- [ ] one\n- [ ] two\n");
    auto told = call("heartbeat_trigger");
    ASSERT_TRUE(told.ok) << told.value;
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].second["status"], "HEARTBEAT_OK");

    // Only the pass with an issue reaches the bridge.
    reply_with(envelope("STATUS: ALERT"));
    ASSERT_TRUE(call("heartbeat_trigger").ok);
    ASSERT_TRUE(FakeBridge::instance().wait_for(1));
    auto alerts = FakeBridge::instance().requests();
    // Three passes have run by now, and the single request belongs to the last one.
    ASSERT_EQ(alerts.size(), 1u);
    // The answer had no MESSAGE line, so the summary shows the status word in its place.
    EXPECT_EQ(Json::parse(alerts[0].body)["alertBody"],
              "2 issue(s) detected:\n  one: alert\n  two: alert");
}

TEST_F(HeartbeatRunTest, AFailureStopsThePassAndKeepsThePreviousRun) {
    init("- [ ] first\n- [ ] second\n- [ ] third\n");
    reply_with(envelope("STATUS: OK"));
    ASSERT_TRUE(call("heartbeat_trigger").ok);
    const Json previous = last_execution();
    // Clearing the log lets the later count cover the failing pass alone, without the three
    // requests of the good one.
    std::filesystem::remove(testing::fake_reply_dir() / "log.jsonl");
    const std::size_t events_before = events().size();

    // The replies are used in order: the first check succeeds, the second makes the backend
    // process exit with code 3, and the third reply is left over because the pass ends there.
    queue_replies(Json::array({envelope("STATUS: OK"), Json{{"exit", 3}}, envelope("STATUS: OK")}));
    auto failed = call("heartbeat_trigger");
    EXPECT_FALSE(failed.ok);
    // Only the beginning is compared, so text after the exit code does not matter.
    EXPECT_EQ(failed.value.get<std::string>().rfind(
                  "Heartbeat check failed: Node process failed with code 3", 0),
              0u)
        << failed.value;
    EXPECT_EQ(requests().size(), 2u);  // the third check is not run
    // The OK result of the first check is dropped along with the pass; the status still shows the
    // run before it.
    EXPECT_EQ(last_execution(), previous);
    EXPECT_EQ(events().size(), events_before);
}

TEST_F(HeartbeatRunTest, UnreadableRepliesFailThePass) {
    init("- [ ] only\n");
    // These replies are valid JSON but have no text at `data.response`. They all give the same
    // sentence, and the backend's own error text is not passed on.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"success":false,"error":"The model is busy"})", "Agent response missing"},
        {R"({"success":true,"data":{"response":42}})", "Agent response missing"},
        {R"({"success":true,"data":null})", "Agent response missing"},
        {R"([1,2])", "Agent response missing"},
    };
    for (const auto& [reply, sentence] : rows) {
        reply_with(reply);
        auto a = call("heartbeat_trigger");
        EXPECT_FALSE(a.ok) << reply;
        EXPECT_EQ(a.value, sentence) << reply;
    }
    reply_with("not json");
    auto a = call("heartbeat_trigger");
    // The parser's own message follows this prefix, so its wording is left out of the comparison.
    EXPECT_EQ(a.value.get<std::string>().rfind("Failed to parse agent response JSON: ", 0), 0u)
        << a.value;
    // No pass has succeeded in this test, so there is still no last execution.
    EXPECT_EQ(call("heartbeat_status").value["lastExecution"], nullptr);
    EXPECT_TRUE(events().empty());
}

TEST_F(HeartbeatRunTest, WithoutAnEnabledCheckNothingRunsAndTheLastResponseStands) {
    init("- [x] done already\n");
    auto none = call("heartbeat_trigger");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No heartbeat response");
    EXPECT_TRUE(requests().empty());

    init("- [ ] once\n");
    // An ERROR status is a finding of the check and not a failure of the command, so the trigger
    // succeeds and sends an event.
    reply_with(envelope("STATUS: ERROR\nMESSAGE: Cannot perform check - no access"));
    auto first = call("heartbeat_trigger");
    ASSERT_TRUE(first.ok) << first.value;
    init("");
    auto again = call("heartbeat_trigger");
    ASSERT_TRUE(again.ok) << again.value;
    // Loading an empty checklist does not clear the last execution. With nothing to run, the
    // trigger answers with that stored response, timestamps included, where the first trigger of
    // this test had none to give.
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(HeartbeatRunTest, ALongChecklistLineIsStaged) {
    // Three thousand characters make the prompt long enough to be handed over in a file instead of
    // as an argument.
    const std::string text(3000, 'x');
    init("- [ ] " + text + "\n");
    reply_with(envelope("STATUS: OK"));
    ASSERT_TRUE(call("heartbeat_trigger").ok);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string arg = sent[0].args[3];
    EXPECT_EQ(arg.rfind("@qvmsg:", 0), 0u);
    // `resolved` holds what the reference stood for during the call, so the full prompt can be
    // compared although its file is gone by now.
    EXPECT_EQ(sent[0].resolved[3]["text"], expected_prompt(text));
    EXPECT_FALSE(std::filesystem::exists(arg.substr(7)));  // removed after the call
}

TEST(HeartbeatAnswers, StatusAndMessageLines) {
    struct Row {
        std::string answer, status;
        std::optional<std::string> message;
    };
    // The first STATUS followed by a known word counts: the echoed `[OK|WARNING|ALERT|ERROR]` line
    // is skipped because a bracket comes first, and `Okay` matches by its first two letters. An
    // answer without a known word is an error. Spaces after the colon may include a line break, so
    // a value can stand on the next line. A message ends with its line; one that is present but
    // blank is an empty text, while a missing one is no value.
    const std::vector<Row> rows = {
        {"STATUS: OK\nMESSAGE: Fine", "ok", "Fine"},
        {"status: warning\nmessage: Disk almost full", "warning", "Disk almost full"},
        {"Status:ALERT", "alert", std::nullopt},
        {"STATUS: Okay", "ok", std::nullopt},
        {"STATUS: fine\nMESSAGE: x", "error", "x"},
        {"nothing to say", "error", std::nullopt},
        {"STATUS: [OK|WARNING|ALERT|ERROR]\nSTATUS: ALERT", "alert", std::nullopt},
        {"STATUS:\n\tWARNING", "warning", std::nullopt},
        {"MESSAGE:   \nOn the next line\nSTATUS: OK", "ok", "On the next line"},
        {"STATUS: OK\nMESSAGE: first line\nsecond line", "ok", "first line"},
        {"STATUS: OK\nMESSAGE:   ", "ok", ""},
        {"STATUS: OK\nMESSAGE: \xE2\x80\x83spaced\xE2\x80\x83", "ok", "spaced"},
    };
    for (const auto& row : rows) {
        CheckResult r = read_answer(row.answer);
        EXPECT_EQ(r.status, row.status) << row.answer;
        EXPECT_EQ(r.message, row.message) << row.answer;
    }

    // The three results separate the cases of a summary line. The OK one is left out, a missing
    // message is replaced by the status, and an empty message is kept as it is, which gives `late:
    // ` with nothing after it. An empty id still gets its line.
    std::vector<CheckResult> results(3);
    results[0].check_id = "ok-one";
    results[0].status = "ok";
    results[1].check_id = "";
    results[1].status = "error";
    results[2].check_id = "late";
    results[2].status = "alert";
    results[2].message = "";
    EXPECT_EQ(summarize(results), "2 issue(s) detected:\n  : error\n  late: ");
    // When no result is an issue there is no summary at all, which the execution shows as null.
    EXPECT_EQ(summarize({results[0]}), std::nullopt);
}

}  // namespace
}  // namespace qv::heartbeat
