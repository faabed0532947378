// Model downloads through the real router against the fake model server:
// the events each scripted stream gives, in order, and the answer's text.
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/router.hpp"
#include "memory_engine/memory_support.hpp"
#include "memory_engine/model_pull.hpp"
#include "platform/headless/headless_shell.hpp"

namespace qv::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the payload expected for one event. Both sizes default to null because the event carries
// the keys even when the line gave no sizes, and JSON comparison tells a null from a missing key.
json progress(const std::string& model, const char* status, const char* message,
              json completed = nullptr, json total = nullptr) {
    return json{{"status", status},
                {"model", model},
                {"message", message},
                {"completed", std::move(completed)},
                {"total", std::move(total)}};
}

class PullCommand : public MemoryAppTest {
  protected:
    // For tests that look at events while the download is still running; pull waits for the answer
    // instead.
    std::future<CommandReply> start_pull(const std::string& model) {
        return start("pull_ollama_model", json{{"modelId", model}});
    }
    CommandReply pull(const std::string& model) {
        return run("pull_ollama_model", json{{"modelId", model}});
    }
    std::vector<json> pull_events() const {
        // Fails on an event of another name. It also keeps positions in the shell's full list
        // equal to positions in the returned one, which the failure cases rely on when they index
        // from an earlier count.
        for (const auto& [name, payload] : shell_->events())
            EXPECT_EQ(name, "ollama-pull-progress");
        return events_named("ollama-pull-progress");
    }
};

TEST_F(PullCommand, AGoodStreamGivesOneEventPerLineThenComplete) {
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    auto reply = pull("qwen2.5");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "complete");
    const std::string m = "qwen2.5";
    // A carriage return before the line feed is dropped, an `error` that is
    // not a text is no failure, a value that is not an object still counts,
    // and the last line needs no line feed.
    EXPECT_EQ(pull_events(), (std::vector<json>{progress(m, "pulling", "pulling manifest"),
                                                progress(m, "pulling", "pulling abc", 5, 10),
                                                progress(m, "pulling", "pulling abc", 10, 10),
                                                progress(m, "pulling", "verifying sha256 digest"),
                                                progress(m, "pulling", "downloading"),
                                                progress(m, "complete", "success")}));
    auto lines = record_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Skips the five characters before the request body. Comparing parsed values makes key order
    // and spacing irrelevant.
    EXPECT_EQ(json::parse(lines[0].substr(5)), json::parse(R"({"model":"qwen2.5","stream":true})"));
}

TEST_F(PullCommand, EventsReachThePageWhileTheStreamIsStillOpen) {
    const auto gate = work_ / "gate";
    // Set before the server starts, since the server takes its environment at that point.
    env_.set("FAKE_OLLAMA_PULL_GATE", gate.string());
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    // When each event reached the page.
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> arrived;
    // May run on another thread than the test, so the times are guarded by the mutex.
    shell_->set_event_listener([&](const std::string&, const std::string&) {
        std::lock_guard lock(mu);
        arrived.push_back(std::chrono::steady_clock::now());
    });
    auto answer = start_pull("qwen2.5");
    // The server holds back everything after its first line until the gate
    // opens, so the first event can only come from a line read as it came.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until the first event or the deadline; with no event the next check fails instead of
    // the test hanging.
    while (shell_->events().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pull_events().size(), 1u);
    // The command has not answered while the gate is shut, so the event did not wait for the end
    // of the stream.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    // Leaves time for an event that wrongly slips past the gate. It would be stamped before
    // `opened` and fail the comparison below.
    std::this_thread::sleep_for(50ms);
    // Taken before the gate file is written, so nothing the gate lets through can carry an earlier
    // time.
    const auto opened = std::chrono::steady_clock::now();
    std::ofstream(gate) << "open";
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(answer.get().value, "complete");
    EXPECT_EQ(pull_events().size(), 6u);
    // Taken off before mu and arrived go out of scope, as the listener refers to both.
    shell_->set_event_listener(nullptr);
    std::lock_guard lock(mu);
    // Stops here on a wrong count, since front and back need at least one element.
    ASSERT_EQ(arrived.size(), 6u);
    // The first event came before the stream went on; the rest after, in
    // order, and all before the answer.
    EXPECT_LT(arrived.front(), opened);
    for (std::size_t i = 1; i < arrived.size(); ++i) {
        EXPECT_GE(arrived[i], opened);
        EXPECT_GE(arrived[i], arrived[i - 1]);
    }
    EXPECT_LE(arrived.back(), answered);
}

TEST_F(PullCommand, EachFailingStreamGivesItsTextAfterTheEventsBeforeIt) {
    const std::string disk =
        "[memory:model:disk_full] There is not enough space for the memory model. Free space on "
        "your Ollama model drive and retry; the download can resume.";
    const std::string permission =
        "[memory:model:permission_denied] Ollama cannot write its model folder. Check the Ollama "
        "model-folder permissions, then retry.";
    const std::string outdated =
        "[memory:model:engine_outdated] This model requires a newer Ollama version. Update "
        "Ollama, then retry memory setup. No running engine was stopped.";
    const std::string failed =
        "[memory:model:download_failed] Ollama could not download this model. Check network "
        "access, free disk space and local Ollama logs, then retry.";
    const std::string invalid =
        "[memory:model:invalid_response] Ollama returned invalid download progress. Retry setup.";
    const std::string interrupted =
        "[memory:model:download_interrupted] Model download was interrupted. Retry setup; Ollama "
        "resumes existing downloads.";
    const std::string incomplete =
        "[memory:model:download_incomplete] The requested model is not fully installed. Retry "
        "setup to resume its download.";
    // Builds the text for a refused request: http("engine_outdated", 412) names that code and ends
    // its first sentence with "HTTP 412".
    const auto http = [](const char* code, int status) {
        return std::string("[memory:model:") + code + "] Ollama model download returned HTTP " +
               std::to_string(status) +
               ". Update Ollama if required, then retry. No running engine was stopped.";
    };
    struct Case {
        std::string model;
        std::string text;
        std::size_t events;
    };
    // The number is how many events come before the failure. For err-both the disk text wins. An
    // empty line is invalid progress and is not skipped, while broken UTF-8 counts as an
    // interruption. The model "unlisted" gets a "complete" event and still fails, so only the
    // command's answer settles whether the model is installed.
    const std::vector<Case> cases = {
        {"err-disk", disk, 1},
        {"err-perm", permission, 0},
        {"err-412", outdated, 0},
        {"err-other", failed, 0},
        {"err-both", disk, 0},
        {"not-json", invalid, 1},
        {"empty-line", invalid, 1},
        {"bad-utf8", interrupted, 1},
        {"early-end", interrupted, 1},
        {"stalled", incomplete, 2},
        {"unlisted", incomplete, 2},
        {"status-412", http("engine_outdated", 412), 0},
        {"status-500", http("download_status", 500), 0},
    };
    FakeOllamaServer server(port_);
    ASSERT_TRUE(server.ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // One shell serves all cases and its list keeps growing, so each case looks only at what
        // was added after this count.
        const auto before = shell_->events().size();
        auto reply = pull(c.model);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.text);
        auto events = pull_events();
        // Must hold before the indexing below, which would otherwise read past the end.
        ASSERT_EQ(events.size() - before, c.events);
        if (c.events > 0) {
            EXPECT_EQ(events[before], progress(c.model, "pulling", "pulling manifest"));
            if (c.events == 2) {
                EXPECT_EQ(events[before + 1]["status"],
                          c.model == "unlisted" ? "complete" : "pulling");
            }
        }
    }
}

TEST_F(PullCommand, NoServerOrABadArgumentFailsWithoutEvents) {
    // No server was started on this test's port, so the connection itself fails. The code is the
    // same as for a failed stream, but the text differs.
    EXPECT_EQ(pull("qwen2.5").value,
              "[memory:model:download_failed] Cannot download the memory model. Check internet "
              "access, free disk space and Ollama logs, then retry.");
    auto bad = call("pull_ollama_model", json{{"modelId", 5}});
    EXPECT_FALSE(bad.ok);
    // Covers both calls above: neither an unreachable server nor a model id that is a number may
    // tell the page that a download began.
    EXPECT_TRUE(shell_->events().empty());
}

TEST(PullErrorClass, TheFirstGroupWithAPhraseDecidesIgnoringAsciiCase) {
    struct Case {
        const char* text;
        const char* code;
    };
    // The order of the groups decides, not the order in the text: "permission denied: disk full"
    // is disk_full although the permission phrase comes first. Text without a known phrase, the
    // empty one included, falls to download_failed.
    for (const Case& c :
         std::vector<Case>{{"write failed: No Space Left on device", "disk_full"},
                           {"NOT ENOUGH SPACE", "disk_full"},
                           {"Access is denied.", "permission_denied"},
                           {"x: Permission Denied", "permission_denied"},
                           {"status 412", "engine_outdated"},
                           {"Precondition Failed", "engine_outdated"},
                           {"model requires a newer version of it", "engine_outdated"},
                           {"permission denied: disk full", "disk_full"},
                           {"file does not exist", "download_failed"},
                           {"", "download_failed"}}) {
        SCOPED_TRACE(c.text);
        // Searching backwards from position 0 can match only at the start, so 0 means the text
        // begins with this prefix. The closing bracket and space make the whole code count, not
        // just its beginning.
        EXPECT_EQ(memory_engine::classify_pull_error(c.text).rfind(
                      std::string("[memory:model:") + c.code + "] ", 0),
                  0u);
    }
}

}  // namespace
}  // namespace qv::testing
