/*
 * Reads the child's standard output line by line, emits progress lines as events and keeps the
 * latest other line as the final reply. A second thread collects standard error meanwhile. Output
 * is read to its end first, then the child is waited for, and only then is the error text
 * collected. The two threads share the stop time, which is atomic, and the error text, which is
 * handed over by joining.
 */
#include "agents/stream_relay.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"

namespace qv::agents {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long error output may go on once the child has ended: a grandchild
// that kept the pipe open must not hold the run.
constexpr auto kErrorGrace = std::chrono::seconds(2);
// Bounds each read so that run() gets back to the stop time: with two seconds of grace, finish
// waits about 2.1 seconds at most.
constexpr auto kErrorSlice = std::chrono::milliseconds(100);

// Drains standard error beside the relay, so a child that writes much there
// never stalls its standard output.
class ErrorDrain {
  public:
    explicit ErrorDrain(platform::PipeReader err) : err_(std::move(err)) {
        if (err_.is_open()) thread_ = std::thread([this] { run(); });
    }
    ErrorDrain(const ErrorDrain&) = delete;
    ErrorDrain& operator=(const ErrorDrain&) = delete;
    // Covers early returns and exceptions in the relay: destroying a thread that is still joinable
    // would end the program.
    ~ErrorDrain() { finish(Clock::duration::zero()); }

    // Waits up to `grace` for the end of the stream; what came is the text.
    std::string finish(Clock::duration grace) {
        // Has to be stored before the join, since the initial stop time is never reached and run()
        // would wait for the end of the stream.
        stop_at_.store((Clock::now() + grace).time_since_epoch().count());
        if (thread_.joinable()) thread_.join();
        err_.close();
        return std::move(text_);
    }

  private:
    void run() {
        for (;;) {
            auto r = err_.read_all(platform::deadline_after(kErrorSlice));
            if (!r) return;  // what was read before the failure stands
            text_ += r->data;
            if (r->eof) return;
            // Checked after the append, so even zero grace keeps what the current read brought.
            if (Clock::now().time_since_epoch().count() >= stop_at_.load()) return;
        }
    }

    platform::PipeReader err_;
    std::string text_;
    std::atomic<Clock::rep> stop_at_{Clock::time_point::max().time_since_epoch().count()};
    std::thread thread_;
};

// Removes one line feed and one carriage return before it: "a\r\n" becomes "a", but "a\r" without
// a line feed stays whole.
void strip_line_end(std::string& line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

}  // namespace

// True means the line may be the final reply. Text that isn't JSON and unknown types count too, so
// the later parse can report them. A token or step without its usable field is swallowed without
// an event.
bool relay_line(const std::string& line, const std::string& topic_id, const EmitFn& emit) {
    if (line.empty()) return false;
    auto value = json::parse_json(line);
    if (!value || !value->is_object()) return true;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string()) return true;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "token") {
        auto content = value->find("content");
        if (content != value->end() && content->is_string())
            emit("agent-stream-token", Json{{"topicId", topic_id}, {"content", *content}});
        return false;
    }
    if (kind == "token_reset") {
        emit("agent-stream-reset", Json{{"topicId", topic_id}});
        return false;
    }
    if (kind == "step") {
        auto step = value->find("step");
        if (step != value->end())
            emit("agent-stream-step", Json{{"topicId", topic_id}, {"step", *step}});
        return false;
    }
    return true;
}

Result<RelayOutput> relay_agent_stream(platform::PipeReader out, platform::PipeReader err,
                                       const std::string& topic_id, const EmitFn& emit,
                                       const std::function<Result<void>()>& wait_child) {
    // The parameter err hides the function of that name, hence the qualified call.
    if (!out.is_open()) return qv::err("Failed to capture stdout");
    ErrorDrain drain(std::move(err));
    RelayOutput result;
    for (;;) {
        auto piece = out.read_line();
        if (!piece) return qv::err("Read error: " + piece.error());
        std::string line = std::move(piece->data);
        strip_line_end(line);
        if (!json::is_valid_utf8(line))
            return qv::err("Read error: stream did not contain valid UTF-8");
        // Each later candidate replaces the one before. The end is tested only afterwards, so a
        // last line without a line feed still counts.
        if (relay_line(line, topic_id, emit)) result.last_line = std::move(line);
        if (piece->eof) break;
    }
    out.close();
    auto waited = wait_child();
    // Runs before the wait result is looked at, so the grace starts once wait_child has returned,
    // even if it failed.
    result.error_output = drain.finish(kErrorGrace);
    if (!waited) return qv::err("Process wait error: " + waited.error());
    return result;
}

}  // namespace qv::agents
