#include "app/runtime.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/fatal.hpp"

namespace qv::runtime {
namespace {
using Strand = asio::strand<asio::thread_pool::executor_type>;

struct Pools {
    asio::thread_pool async_pool{std::max(4u, std::thread::hardware_concurrency())};
    asio::thread_pool blocking_pool{64};
    // The named queues, each a strand of the blocking pool, made on first use.
    std::mutex queues_mu;
    std::map<std::string, Strand, std::less<>> queues;

    Strand queue(std::string_view name) {
        std::lock_guard lock(queues_mu);
        auto it = queues.find(name);
        if (it == queues.end())
            it = queues.emplace(std::string(name), asio::make_strand(blocking_pool)).first;
        return it->second;
    }
};
std::mutex g_mu;
std::unique_ptr<Pools> g_pools;
// Pools that stop_within() left to tasks still running on them.
Pools* g_left_pools = nullptr;

std::unique_ptr<Pools> take_pools() {
    std::lock_guard lock(g_mu);
    return std::move(g_pools);
}

void join(Pools& p) {
    p.async_pool.join();
    p.blocking_pool.join();
}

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
void post_in_order(std::string_view queue, std::function<void()> task) {
    asio::post(pools().queue(queue), guarded(std::move(task)));
}

void shutdown() {
    if (auto p = take_pools()) join(*p);
}

bool stop_within(std::chrono::milliseconds grace) {
    std::unique_ptr<Pools> p = take_pools();
    if (!p) return true;
    p->async_pool.stop();
    p->blocking_pool.stop();
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread joiner([pools = p.get(), joined] {
        join(*pools);
        joined->set_value();
    });
    if (done.wait_for(grace) == std::future_status::ready) {
        joiner.join();
        return true;
    }
    joiner.detach();
    // Kept where it can be found: the stuck tasks still run on it.
    std::lock_guard lock(g_mu);
    g_left_pools = p.release();
    return false;
}

bool left_running() {
    std::lock_guard lock(g_mu);
    return g_left_pools != nullptr;
}

}  // namespace qv::runtime
