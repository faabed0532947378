// The end of the program stops the task pools before anything those tasks
// use goes: a task under way is waited for, a task stuck past the grace is
// left its pools, and the pools serve again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/runtime.hpp"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolsAtTheEnd, ATaskUnderWayFinishesBeforeTheStopReturnsAndThePoolsServeAgain) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    post_async([&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    started.get_future().wait();
    EXPECT_TRUE(stop_within(5s));
    EXPECT_TRUE(finished) << "the stop returned while the task was still running";
    EXPECT_FALSE(left_running());

    std::promise<int> again;
    post_blocking([&] { again.set_value(7); });
    auto answer = again.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
    shutdown();
}

// Last in this process: the stuck task's pools are never destroyed.
TEST(TaskPoolsAtTheEnd, ATaskStuckPastTheGraceIsLeftItsPools) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    post_blocking([&, released] {
        started.set_value();
        released.wait();
        finished = true;
    });
    started.get_future().wait();
    EXPECT_FALSE(stop_within(100ms));
    EXPECT_TRUE(left_running());
    EXPECT_FALSE(finished);
    // Its pools were kept, so the task still ends as it would have.
    release.set_value();
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace qv::runtime
