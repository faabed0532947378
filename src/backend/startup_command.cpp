/*
 * Waits for a child under one absolute deadline while two detached threads drain its output. The
 * readers start before the first status poll, so a child that fills a pipe can still reach its
 * exit. Each reader delivers its result through a future, which is collected after the exit is
 * seen. The exit wait and both collections share the deadline, so a slow child leaves less time
 * for its streams to close.
 */
#include "backend/startup_command.hpp"

#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace qv::backend {
namespace {

using Clock = std::chrono::steady_clock;
using ReadOutcome = Result<std::string>;

// Reads the stream to its end on a thread of its own. When nobody waits for
// it any more (a grandchild keeps the stream open), it finishes by itself and
// its result is dropped.
Result<std::optional<std::future<ReadOutcome>>> start_reader(platform::PipeReader pipe) {
    // A stream that was not piped yields an empty optional, which `collect` turns into an empty
    // string.
    if (!pipe.is_open()) return std::optional<std::future<ReadOutcome>>{};
    // A future made from a promise does not block when destroyed, unlike one from `std::async`.
    // That lets the caller give up at the deadline while the detached thread still owns the
    // promise and the pipe.
    auto promise = std::make_shared<std::promise<ReadOutcome>>();
    auto future = promise->get_future();
    try {
        std::thread([promise, pipe = std::move(pipe)]() mutable {
            auto r = pipe.read_all();
            pipe.close();
            if (!r)
                promise->set_value(ReadOutcome(err(r.error())));
            else
                promise->set_value(ReadOutcome(std::move(r->data)));
        }).detach();
    } catch (const std::system_error& e) {
        return err(std::string("Could not start an output reader: ") + e.what());
    }
    return std::optional<std::future<ReadOutcome>>(std::move(future));
}

// The group goes first so that the child's own helpers are killed too, and the wait comes last to
// leave no zombie. Results are dropped because the callers already have an error to return.
void kill_and_reap(platform::Child& child) {
    (void)child.kill_group();
    (void)child.kill();
    (void)child.wait();
}

Result<std::string> collect(std::optional<std::future<ReadOutcome>>& reader,
                            Clock::time_point deadline) {
    if (!reader) return std::string();
    if (reader->wait_until(deadline) != std::future_status::ready)
        return err("Startup command output did not close");
    ReadOutcome r = reader->get();
    if (!r) return err(r.error());
    return std::move(r).value();
}

}  // namespace

Result<StartupOutput> run_startup_command(platform::Child& child,
                                          std::chrono::nanoseconds timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // Closes whatever ends the child still holds on each way out, early errors included.
    struct Closer {
        platform::Child& c;
        ~Closer() {
            c.std_in().close();
            c.std_out().close();
            c.std_err().close();
        }
    } closer{child};

    auto out_reader = start_reader(child.take_std_out());
    if (!out_reader) {
        kill_and_reap(child);
        return err(out_reader.error());
    }
    auto err_reader = start_reader(child.take_std_err());
    if (!err_reader) {
        kill_and_reap(child);
        return err(err_reader.error());
    }

    StartupOutput result;
    for (;;) {
        // The status is looked at before the clock, so a child found ended counts as finished even
        // if the deadline passed during the last 10 ms sleep.
        auto status = child.try_wait();
        if (!status) {
            kill_and_reap(child);
            return err(status.error());
        }
        if (*status) {
            result.status = **status;
            break;
        }
        if (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        kill_and_reap(child);
        return err("Read-only startup command timed out; no automatic retry was made");
    }

    QV_TRY_ASSIGN(result.out, collect(*out_reader, deadline));
    QV_TRY_ASSIGN(result.err, collect(*err_reader, deadline));
    return result;
}

}  // namespace qv::backend
