#include <gtest/gtest.h>

#include "app/runtime.hpp"

namespace {

// The pools' threads end before the program does, so what libraries keep per
// thread (OpenSSL's random state, drawn by the child environment) is given
// back rather than reported as lost.
class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { qv::runtime::shutdown(); }
};
[[maybe_unused]] ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);

}  // namespace
