#pragma once
// The two task pools: the async pool runs asynchronous commands, the larger
// blocking pool runs their blocking parts so async workers stay free.
#include <chrono>
#include <functional>
#include <future>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.hpp"

namespace qv::runtime {

void post_async(std::function<void()> task);
void post_blocking(std::function<void()> task);
// Runs `task` on the blocking pool after every task posted before it to the
// same named queue has ended; tasks of different queues run side by side.
void post_in_order(std::string_view queue, std::function<void()> task);

// Runs `fn` on the blocking pool; the future holds its result.
template <class F>
auto run_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut;
}

// Runs `fn`, which answers a Result, on the blocking pool and waits for it. A
// task that ends by an exception answers `failure_prefix` and its description.
template <class F>
auto await_blocking(std::string_view failure_prefix, F fn) -> std::invoke_result_t<F> {
    try {
        return run_blocking(std::move(fn)).get();
    } catch (const std::exception& e) {
        return err(std::string(failure_prefix) + e.what());
    } catch (...) {
        return err(std::string(failure_prefix) + "unknown failure");
    }
}

// Waits for every queued task and stops the pools (tests and tools).
void shutdown();

// The program's end: tasks not yet started are dropped and those under way
// get `grace` to finish. False when some still run: their pools are then
// left running to the process's end, which must come without the static
// destructors (the data those tasks use).
bool stop_within(std::chrono::milliseconds grace);

// Whether stop_within() left tasks running.
bool left_running();

}  // namespace qv::runtime
