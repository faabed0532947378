/*
 * Checks that an id tracked twice is stored once, so a single untrack removes it.
 */
#include "backend/tracked_children.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::backend {
namespace {

size_t count(std::uint32_t pid) {
    auto ids = tracked_child_processes();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), pid));
}

TEST(TrackedChildren, HoldsEachIdOnce) {
    // No process is started: the lists work on plain numbers, and 4000000001 still fits 32
    // unsigned bits.
    const std::uint32_t pid = 4000000001u;
    track_child_process(pid);
    track_child_process(pid);
    EXPECT_EQ(count(pid), 1u);
    untrack_child_process(pid);
    EXPECT_EQ(count(pid), 0u);
    untrack_child_process(pid);  // not there: no error
    EXPECT_EQ(count(pid), 0u);
}

}  // namespace
}  // namespace qv::backend
