// The stream relay: which lines become events, which the last line, and how
// the child's pipes are read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/stream_relay.hpp"
#include "platform/process.hpp"

namespace qv::agents {
namespace {

using Json = nlohmann::json;

struct Recorder {
    std::vector<std::pair<std::string, Json>> events;
    // The callback holds a pointer to this recorder, so the recorder must stay in place for as
    // long as the relay may call it.
    EmitFn fn() {
        return [this](const std::string& e, const Json& p) { events.emplace_back(e, p); };
    }
};

TEST(RelayLine, SortsEachLineIntoAnEventOrTheLastLine) {
    // A line has three possible fates: an event (`last` false, `event` set), a candidate for the
    // last line (`last` true), or dropped without trace (`last` false, `event` empty).
    struct Case {
        std::string line;
        bool last;
        std::string event;  // empty: none
        Json payload;
    };
    // A known type with an unusable body, such as a token whose content is 5, is dropped and does
    // not become the last line. A step of null still counts as present and is sent on; a missing
    // step is not. Types match by exact case, so `Token` is ordinary output, as is an object with
    // text behind it.
    const std::vector<Case> cases = {
        {R"({"type":"token","content":"a b"})",
         false,
         "agent-stream-token",
         {{"topicId", "t"}, {"content", "a b"}}},
        {R"(  {"type":"token","content":""}  )",
         false,
         "agent-stream-token",
         {{"topicId", "t"}, {"content", ""}}},
        {R"({"type":"token","content":5})", false, "", nullptr},
        {R"({"type":"token"})", false, "", nullptr},
        {R"({"type":"token_reset","content":"x"})",
         false,
         "agent-stream-reset",
         {{"topicId", "t"}}},
        {R"({"type":"step","step":null})",
         false,
         "agent-stream-step",
         {{"topicId", "t"}, {"step", nullptr}}},
        {R"({"type":"step","step":{"id":1,"z":[true]}})",
         false,
         "agent-stream-step",
         {{"topicId", "t"}, {"step", {{"id", 1}, {"z", {true}}}}}},
        {R"({"type":"step"})", false, "", nullptr},
        {R"({"type":"Token","content":"a"})", true, "", nullptr},
        {R"({"type":"TOKEN","content":"a"})", true, "", nullptr},
        {R"({"type":1})", true, "", nullptr},
        {R"({"success":true,"data":{}})", true, "", nullptr},
        {R"({"type":"token","content":"a"} x)", true, "", nullptr},
        {R"(["token"])", true, "", nullptr},
        {"plain log text", true, "", nullptr},
        {"", false, "", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so the count of one below speaks of this line alone.
        Recorder rec;
        EXPECT_EQ(relay_line(c.line, "t", rec.fn()), c.last) << c.line;
        if (c.event.empty()) {
            EXPECT_TRUE(rec.events.empty()) << c.line;
        } else {
            ASSERT_EQ(rec.events.size(), 1u) << c.line;
            EXPECT_EQ(rec.events[0].first, c.event) << c.line;
            EXPECT_EQ(rec.events[0].second, c.payload) << c.line;
        }
    }
}

struct Relayed {
    // Starts as a failure, to be replaced by the outcome of the spawn or of the relay.
    Result<RelayOutput> result = err("");
    Recorder rec;
};

// Runs the relay over a shell child writing `script`.
Relayed relay_shell(const std::string& script, bool pipe_stdout = true) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.env = platform::current_environment();
    // With the null device there is no stdout pipe to take from the child, which is how a test
    // reaches the "Failed to capture stdout" answer.
    o.std_out = pipe_stdout ? platform::Stdio::pipe() : platform::Stdio::null_device();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    Relayed r;
    if (!child) {
        r.result = err(child.error());
        return r;
    }
    // The wait is handed in as a callback, so a test can also put a failing one in its place.
    r.result = relay_agent_stream(child->take_std_out(), child->take_std_err(), "t", r.rec.fn(),
                                  [&]() -> Result<void> {
                                      auto s = child->wait();
                                      if (!s) return err(s.error());
                                      return {};
                                  });
    // Waits here too when stdout was not piped, so the child is reaped even if the relay gave up
    // before calling its wait.
    if (!pipe_stdout) (void)child->wait();
    return r;
}

TEST(RelayAgentStream, KeepsTheLastOtherLineAndTheErrorOutput) {
    // `{"success":true}` is the candidate until the unterminated text replaces it; the token in
    // between does not touch it. The exit code 3 does not turn the outcome into an error.
    auto r = relay_shell(
        R"(printf '{"type":"token","content":"a"}\r\n{"success":true}\r\n\n\n{"type":"token","content":"b"}\n' ;)"
        R"( printf 'warn\n' >&2; printf 'no newline at end' ; exit 3)");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->last_line, "no newline at end");
    EXPECT_EQ(r.result->error_output, "warn\n");
    ASSERT_EQ(r.rec.events.size(), 2u);
    EXPECT_EQ(r.rec.events[0].second["content"], "a");
    EXPECT_EQ(r.rec.events[1].second["content"], "b");

    // A line holding just a carriage return counts as blank too, and the reply comes back without
    // its own.
    auto blank_tail = relay_shell(R"(printf '{"success":true}\r\n\n\r\n')");
    ASSERT_TRUE(blank_tail.result);
    EXPECT_EQ(blank_tail.result->last_line, R"({"success":true})")
        << "blank lines after the reply do not hide it";
}

TEST(RelayAgentStream, FailsOnBadBytesAndWithoutStdout) {
    // The octal escapes give bytes 0xFF 0xFE, which cannot occur in UTF-8. The token before them
    // has already been sent, so one event stays recorded although the relay as a whole fails.
    auto bad = relay_shell(R"(printf '{"type":"token","content":"a"}\n\377\376\n')");
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(bad.result.error(), "Read error: stream did not contain valid UTF-8");
    EXPECT_EQ(bad.rec.events.size(), 1u);

    auto none = relay_shell("exit 0", /*pipe_stdout=*/false);
    ASSERT_FALSE(none.result);
    EXPECT_EQ(none.result.error(), "Failed to capture stdout");
}

TEST(RelayAgentStream, DrainsAFloodOfErrorOutputBesideStdout) {
    // 1 MiB on standard error before the reply would fill the pipe and stall
    // a relay that read the streams one after the other.
    auto r =
        relay_shell(R"(head -c 1048576 /dev/zero | tr '\0' e >&2; printf '{"success":true}\n')");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result->last_line, R"({"success":true})");
    // The full count shows that the error output is neither cut short nor trimmed.
    EXPECT_EQ(r.result->error_output.size(), 1048576u);
}

TEST(RelayAgentStream, ReportsAFailedWait) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "printf 'x\\n'"};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child);
    Recorder rec;
    // An empty reader takes the place of standard error. The child does write a line, but a failed
    // wait outweighs it and the result is an error.
    auto r = relay_agent_stream(child->take_std_out(), platform::PipeReader(), "t", rec.fn(),
                                [] { return Result<void>(err("No child processes")); });
    (void)child->wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Process wait error: No child processes");
}

}  // namespace
}  // namespace qv::agents
