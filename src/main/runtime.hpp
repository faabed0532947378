#pragma once
// The two task pools: the async pool runs asynchronous commands, the larger
// blocking pool runs their blocking parts so async workers stay free.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace qv::runtime {

void post_async(std::function<void()> task);
void post_blocking(std::function<void()> task);

// Runs `fn` on the blocking pool; the future holds its result.
template <class F>
auto run_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut;
}

// Waits for every queued task and stops the pools (tests and tools).
void shutdown();

}  // namespace qv::runtime
