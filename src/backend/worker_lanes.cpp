/*
 * Runs backend operations through long-lived worker processes, one request line and one reply line
 * at a time. A call fixes its deadline, takes the lane's lock, and then, still holding it, finds
 * or starts a worker, writes the request, reads a line and checks the id before handing back the
 * result. The worker and its pipes are touched only under that lock. When the pipe may no longer
 * be in step with the requests, the worker is stopped and the next call starts another. New
 * processes are also entered in the tracked set, which ties them to the exit cleanup.
 */
#include "backend/worker_lanes.hpp"

#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include "app/shutdown.hpp"
#include "backend/child_env.hpp"
#include "backend/console.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tracked_children.hpp"
#include "platform/process.hpp"

#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace qv::backend {
namespace {

using Clock = std::chrono::steady_clock;

// The next line of the worker's output, or why there is none. Read by the
// call itself, under the lane's lock: one call at a time waits for a reply,
// so a thread of its own would only add a hand-off to every round trip.
// Lines the worker wrote between calls wait in the pipe for the next call.
struct Message {
    enum Kind { Line, TimedOut, Failure } kind = Line;
    std::string text;
};

// Gives back one line, a timeout or a failure. An empty read that is neither a timeout nor the end
// goes round again with the same absolute deadline, so it does not lengthen the wait.
Message next_output_line(platform::PipeReader& out, std::optional<Clock::time_point> deadline) {
    for (;;) {
        auto r = out.read_line(deadline);
        if (!r) return {Message::Failure, "Backend output failed: " + r.error()};
        if (r->timed_out) return {Message::TimedOut, {}};
        // Data is looked at before eof, so text that arrives together with the end of the output
        // is still returned.
        if (!r->data.empty()) {
            if (!json::is_valid_utf8(r->data))
                return {Message::Failure, "Backend output failed: stream did not contain valid UTF-8"};
            return {Message::Line, std::move(r->data)};
        }
        if (r->eof) return {Message::Failure, "Backend worker closed its output"};
    }
}

// Args {"list", "x"} with id 7 give an object whose "args" is ["list","x"] and whose "id" is 7,
// then a newline. JSON escapes line breaks inside strings, so that newline alone ends the request.
std::string request_line(const std::vector<std::string>& args, std::uint64_t id) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("args");
    w.begin_array();
    for (const auto& a : args) w.string(a);
    w.end_array();
    w.key("id");
    w.unsigned_integer(id);
    w.end_object();
    out.push_back('\n');
    return out;
}

// Only an unsigned integer counts: for id 7, a reply with "7", 7.0 or no id does not match.
bool id_matches(const json::Json& reply, std::uint64_t id) {
    auto it = reply.find("id");
    if (it == reply.end() || !it->is_number_unsigned()) return false;
    return it->get<std::uint64_t>() == id;
}

constexpr const char* kClosing = "Application is closing for exit or update";

}  // namespace

struct NodeApiWorker {
    platform::Child child;
    std::uint32_t pid = 0;
    platform::PipeReader output;
    platform::PipeWriter input;
    // Starts at 1 again with each new worker; ids need to be distinct only within one worker's
    // pipes.
    std::uint64_t next_id = 1;
};

// `mu` guards `worker` and is held for a whole call. `name` and `budget` are set in the
// constructor and then only read, so they need no lock.
struct NodeApiLane::State {
    std::string name;
    std::optional<std::chrono::milliseconds> budget;
    std::mutex mu;
    std::optional<NodeApiWorker> worker;
};

namespace {

// Empties the lane; the lane's lock is held.
void stop_node_api_worker(NodeApiLane::State& s) {
    if (!s.worker) return;
    // Moved out first, so the lane already counts as empty while the old process is being ended.
    NodeApiWorker w = std::move(*s.worker);
    s.worker.reset();
    (void)w.child.kill_group();
    (void)w.child.kill();
    (void)w.child.wait();
    // Untracked only after the wait, so an exit that begins during the kill still finds the
    // process in the set.
    untrack_child_process(w.pid);
    w.input.close();
    w.output.close();
}

// Expects an empty lane with its lock held. The lane gets its worker only at the very end, so a
// failure on the way leaves it empty.
Result<void> start_node_api_worker(NodeApiLane::State& s) {
    if (exit_cleanup::shutting_down()) return err(kClosing);
    QV_TRY_ASSIGN(NodePaths paths, bundled_node_paths());

    platform::SpawnOptions options;
    options.program = paths.program;
    options.args = {paths.script, "rpc-server"};
    options.env = child_environment(ChildKind::Lane);
    defer_extra_ca(options.env);
    options.std_in = platform::Stdio::pipe();
    options.std_out = platform::Stdio::pipe();
    // Discarded because nothing here reads it; an unread pipe could fill up and block the worker.
    options.std_err = platform::Stdio::null_device();
    auto child = platform::spawn(options);
    if (!child) return err("Failed to start persistent Node API worker: " + child.error());

    // Tracked before the second look at the flag, so an exit that began
    // meanwhile either sees this child in the set or is seen here.
    track_child_process(child->pid());
    if (exit_cleanup::shutting_down()) {
        (void)child->kill_group();
        (void)child->kill();
        (void)child->wait();
        untrack_child_process(child->pid());
        return err(kClosing);
    }

    NodeApiWorker w;
    // The pid and both pipe ends are taken before the child is moved, since `child` must not be
    // used for them afterwards.
    w.pid = child->pid();
    w.input = child->take_std_in();
    w.output = child->take_std_out();
    w.child = std::move(*child);
    s.worker = std::move(w);
    return {};
}

// Runs with the lane's lock held. Only a failed write is tried again; once the request has gone
// out, the worker may have acted on it, and sending it again could do the operation twice.
Result<std::string> call_locked(NodeApiLane::State& s, const std::vector<std::string>& args,
                                const std::string& command, Clock::time_point start,
                                std::optional<Clock::time_point> deadline) {
    auto fail_prefixed = [&](const std::string& why) -> Error {
        write_console_line("[backend-rpc] command=" + command + " " + why);
        return err(command + ": " + why);
    };

    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (s.worker) {
            // Looks without blocking whether the worker ended between calls; if so it is cleared
            // away and a new one is started below.
            auto status = s.worker->child.try_wait();
            if (!status) return err(status.error());
            if (*status) stop_node_api_worker(s);
        }
        if (!s.worker) QV_TRY(start_node_api_worker(s));
        NodeApiWorker& w = *s.worker;

        const std::uint64_t id = w.next_id;
        // Stays at the largest value instead of wrapping round to 0.
        if (w.next_id != std::numeric_limits<std::uint64_t>::max()) ++w.next_id;

        // The worker can end after the check above. The first failed write gets a fresh worker and
        // a second attempt, the second is reported.
        if (!w.input.write_all(request_line(args, id))) {
            stop_node_api_worker(s);
            if (attempt == 1) continue;
            return err("Persistent Node API worker stopped while sending a request");
        }
        if (backend_trace_on())
            write_console_line("[backend-rpc] sent command=" + command +
                               " id=" + std::to_string(id) + " pid=" + std::to_string(w.pid));

        // The deadline counts from the start of the call: with 20 s allowed and 15 s spent in the
        // queue, 5 s remain for the reply.
        Message m = next_output_line(w.output, deadline);
        if (m.kind != Message::Line) {
            // Stopped because a late reply to id 4 would otherwise be read as the answer to id 5.
            stop_node_api_worker(s);
            return fail_prefixed(m.kind == Message::TimedOut
                                     ? std::string("Backend response timed out; completion is unknown")
                                     : std::move(m.text));
        }
        if (backend_trace_on()) {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            write_console_line("[backend-rpc] complete command=" + command +
                               " elapsed_ms=" + std::to_string(elapsed.count()));
        }

        auto reply = json::parse_json(text::trim(m.text));
        if (!reply) {
            // What follows on the worker's output can no longer be matched
            // to a request: start afresh rather than hand the next call a
            // stray reply.
            stop_node_api_worker(s);
            return err("Persistent Node API worker returned invalid JSON: " + reply.error());
        }
        if (!reply->is_object() || !id_matches(*reply, id)) {
            stop_node_api_worker(s);
            return err("Persistent Node API worker response id did not match request");
        }
        auto it = reply->find("result");
        try {
            // A reply without "result" gives the text "null". If writing it out fails, the worker
            // is kept, since this reply was matched and the pipe is still in step.
            return json::write_compact(it == reply->end() ? json::Json(nullptr) : *it);
        } catch (const std::exception& e) {
            return err(std::string("Failed to serialize persistent Node API response: ") +
                       e.what());
        }
    }
    return err("Persistent Node API worker stopped while sending a request");
}

}  // namespace

NodeApiLane::NodeApiLane(std::string name, std::optional<std::chrono::milliseconds> budget)
    : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
    state_->budget = budget;
}

// Waits for a call in progress before stopping the worker.
NodeApiLane::~NodeApiLane() {
    std::lock_guard lock(state_->mu);
    stop_node_api_worker(*state_);
}

const std::string& NodeApiLane::name() const {
    return state_->name;
}
// Decided by the lane's own budget alone; a budget passed for one call does not change it.
bool NodeApiLane::interactive() const {
    return state_->budget.has_value();
}

std::optional<std::uint32_t> NodeApiLane::worker_pid() {
    std::lock_guard lock(state_->mu);
    if (!state_->worker) return std::nullopt;
    return state_->worker->pid;
}

NodeApiLane& node_api_lane(LaneId id) {
    // Never destroyed: a lane may be in use by a thread while the program
    // ends, and the exit cleanup has stopped the workers already.
    static NodeApiLane* const lanes[] = {
        new NodeApiLane("read", kReadLaneBudget),
        new NodeApiLane("schedule", std::nullopt),
        new NodeApiLane("relay", std::nullopt),
        new NodeApiLane("long", std::nullopt),
    };
    // The array must keep the order of LaneId: Relay is 2 and picks the third entry.
    return *lanes[static_cast<int>(id)];
}

Result<std::string> call_node_api_worker(NodeApiLane& lane, const std::vector<std::string>& args) {
    return call_node_api_worker(lane, args, lane.state().budget);
}

Result<std::string> call_node_api_worker(NodeApiLane& lane, const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> budget) {
    NodeApiLane::State& s = lane.state();
    const std::string command = args.empty() ? std::string() : args.front();
    // Taken before the lock, so time spent queueing uses up the budget.
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (budget) deadline = start + *budget;

    if (backend_trace_on())
        write_console_line("[backend-rpc] waiting command=" + command +
                           " interactive=" + (lane.interactive() ? "true" : "false"));

    std::unique_lock lock(s.mu, std::defer_lock);
    if (deadline) {
        // std::mutex has no timed lock, so the lock is polled every 5 ms. A free lane is taken
        // even when the deadline has passed, and waiting calls are not served in order of arrival.
        while (!lock.try_lock()) {
            if (Clock::now() >= *deadline) {
                const std::string why = "Backend queue timed out";
                write_console_line("[backend-rpc] command=" + command + " " + why);
                // The worker is left alone here: it belongs to the call that holds the lock.
                return err(command + ": " + why);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        lock.lock();
    }

    try {
        // The lock is declared outside the try block, so it is still held when the handler stops
        // the worker.
        return call_locked(s, args, command, start, deadline);
    } catch (const std::exception& e) {
        // Whatever the worker has seen is unknown now.
        stop_node_api_worker(s);
        return err(command + ": " + e.what());
    }
}

Result<std::string> call_node_api_worker(LaneId id, const std::vector<std::string>& args) {
    return call_node_api_worker(node_api_lane(id), args);
}

bool stop_idle_node_api_worker(NodeApiLane& lane) {
    NodeApiLane::State& s = lane.state();
    std::unique_lock lock(s.mu, std::try_to_lock);
    // A busy lane is left untouched. True also covers a free lane that had no worker to stop.
    if (!lock.owns_lock()) return false;
    stop_node_api_worker(s);
    return true;
}

}  // namespace qv::backend
