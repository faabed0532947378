#include "app/runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>

#include "app/fatal.hpp"

namespace qv::runtime {
namespace {
struct Pools {
    asio::thread_pool async_pool{std::max(4u, std::thread::hardware_concurrency())};
    asio::thread_pool blocking_pool{64};
};
std::mutex g_mu;
std::unique_ptr<Pools> g_pools;

Pools& pools() {
    std::lock_guard lock(g_mu);
    if (!g_pools) g_pools = std::make_unique<Pools>();
    return *g_pools;
}

// A task that fails ends like a failing thread: recorded, and the pool goes on.
std::function<void()> guarded(std::function<void()> task) {
    return [task = std::move(task)] { crash::run_guarded(task); };
}
}  // namespace

void post_async(std::function<void()> task) { asio::post(pools().async_pool, guarded(std::move(task))); }
void post_blocking(std::function<void()> task) {
    asio::post(pools().blocking_pool, guarded(std::move(task)));
}

void shutdown() {
    std::unique_ptr<Pools> p;
    {
        std::lock_guard lock(g_mu);
        p = std::move(g_pools);
    }
    if (p) {
        p->async_pool.join();
        p->blocking_pool.join();
    }
}

}  // namespace qv::runtime
