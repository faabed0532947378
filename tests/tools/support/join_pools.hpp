#pragma once
// Include once in a test program whose commands run on the task pools: the
// pools' threads end before the program does, so what libraries keep per
// thread (OpenSSL's random state) is given back rather than reported as lost.
#include <gtest/gtest.h>

#include "app/runtime.hpp"

namespace qv::testing {

class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { qv::runtime::shutdown(); }
};

inline ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);

}  // namespace qv::testing
