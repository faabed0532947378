// The end of the program stops the task pools before anything those tasks
// use goes: a task under way is waited for, a task stuck past the grace is
// left its pools, and the pools serve again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/runtime.hpp"

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

// Tasks of one queue run one at a time in the order they were posted; a task
// that waits holds up its own queue only.
TEST(OrderedQueues, EachQueueKeepsItsOrderAndNoneWaitsForAnother) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mu;
    std::vector<int> seen;
    int running = 0;
    int most = 0;
    auto record = [&](int i) {
        std::lock_guard lock(mu);
        seen.push_back(i);
    };
    post_in_order("first", [&, released] {
        released.wait();
        record(0);
    });
    std::promise<void> all_done;
    constexpr int kTasks = 20;
    for (int i = 1; i <= kTasks; ++i) {
        post_in_order("first", [&, i] {
            {
                std::lock_guard lock(mu);
                most = std::max(most, ++running);
            }
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mu);
                --running;
            }
            record(i);
            if (i == kTasks) all_done.set_value();
        });
    }
    std::promise<void> other;
    post_in_order("second", [&] { other.set_value(); });
    ASSERT_EQ(other.get_future().wait_for(10s), std::future_status::ready)
        << "the second queue waited for the first";
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.empty());
    }
    release.set_value();
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    std::vector<int> expected;
    for (int i = 0; i <= kTasks; ++i) expected.push_back(i);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(most, 1) << "two tasks of one queue ran at once";
}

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
