// The headless shell's loop: what wakes run_until, and its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_shell.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Each way another thread can change what run_until waits for, done once
// the loop has looked at its condition, so the change lands while it waits
// or just before.
TEST(HeadlessShell, RunUntilSeesChangesFromOtherThreads) {
    struct Case {
        const char* name;
        std::function<void(HeadlessShell&, std::atomic<bool>&)> change;
    } cases[] = {
        {"reply, then wake",
         [](HeadlessShell& s, std::atomic<bool>& f) {
             f = true;
             s.wake();
         }},
        {"posted work",
         [](HeadlessShell& s, std::atomic<bool>& f) { s.post_main([&f] { f = true; }); }},
        {"event",
         [](HeadlessShell& s, std::atomic<bool>& f) {
             f = true;
             s.emit("probe", "1");
         }},
        {"no signal at all", [](HeadlessShell&, std::atomic<bool>& f) { f = true; }},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 50; ++round) {
            HeadlessShell shell;
            std::atomic<bool> flag{false};
            std::atomic<bool> looked{false};
            std::thread other([&] {
                while (!looked) std::this_thread::yield();
                c.change(shell, flag);
            });
            bool done = shell.run_until(
                [&] {
                    looked = true;
                    return flag.load();
                },
                60s);
            other.join();
            ASSERT_TRUE(done) << c.name << ", round " << round;
        }
    }
}

TEST(HeadlessShell, PostedWorkRunsOnTheMainThreadInOrder) {
    HeadlessShell shell;
    std::vector<int> ran;
    std::atomic<int> off_main{0};
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            shell.post_main([&, i] {
                if (!shell.on_main_thread()) ++off_main;
                ran.push_back(i);
            });
    });
    ASSERT_TRUE(shell.run_until([&] { return ran.size() == 100; }, 60s));
    other.join();
    EXPECT_EQ(off_main, 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST(HeadlessShell, DeadlineEndsTheWaitAndRunExitsOnRequest) {
    HeadlessShell shell;
    int looks = 0;
    EXPECT_FALSE(shell.run_until([&] { return ++looks < 0; }, 30ms));
    EXPECT_GE(looks, 1);

    // run() serves posted work until exit is requested and ends with its code.
    shell.post_main([&] { shell.request_exit(7); });
    EXPECT_EQ(shell.run({}, {}), 7);
}

}  // namespace
}  // namespace qv::platform
