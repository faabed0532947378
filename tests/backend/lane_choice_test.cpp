/*
 * Checks which worker lane a list of arguments is sent to, or that it gets a run of its own.
 */
#include <gtest/gtest.h>

#include "backend/runner.hpp"

namespace qv::backend {
namespace {

// An empty lane stands for a one-shot run.
struct LaneCase {
    std::vector<std::string> args;
    std::optional<LaneId> lane;
};

TEST(LaneChoice, FollowsTheOperationTable) {
    // The first argument must match exactly, including case and blanks, and further ones are
    // ignored: "agent-list" with extras stays on Read. For "video-research" the second argument
    // decides, so "scan-status" goes to Long while "scan" and "scan-status-all" do not.
    const std::vector<LaneCase> cases = {
        {{"agent-list"}, LaneId::Read},
        {{"agent-list", "extra", "args"}, LaneId::Read},
        {{"audit-read", "200"}, LaneId::Read},
        {{"continuous-ops-growth-evidence"}, LaneId::Read},
        {{"schedule-list"}, LaneId::Read},
        {{"schedule-tick"}, LaneId::Schedule},
        {{"website-relay-sync-all"}, LaneId::Relay},
        {{"continuous-ops-worker-cycle"}, LaneId::Long},
        {{"video-research", "run-session"}, LaneId::Long},
        {{"video-research", "scan-status"}, LaneId::Long},
        {{"video-research", "run-adaptation-drafts", "x"}, LaneId::Long},
        // One-shot runs.
        {{"video-research"}, std::nullopt},
        {{"video-research", "scan-status-all"}, std::nullopt},
        {{"video-research", "scan"}, std::nullopt},
        {{"video-research", "Scan-Status"}, std::nullopt},
        {{"Agent-List"}, std::nullopt},
        {{"agent-list "}, std::nullopt},
        {{"crm-businesses-list"}, std::nullopt},
        {{"social-posts-save"}, std::nullopt},
        {{"personal-tasks-list"}, std::nullopt},
        {{"list-projects"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets make blanks and empty arguments visible in a failure message.
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(lane_for(c.args), c.lane) << shown;
    }
}

}  // namespace
}  // namespace qv::backend
