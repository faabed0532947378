#include <gtest/gtest.h>

#include "app/runtime.hpp"

namespace {

// The widgets run on the blocking pool: its threads end before the program
// does, so what OpenSSL keeps per thread is given back rather than reported.
class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { qv::runtime::shutdown(); }
};
[[maybe_unused]] ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);

}  // namespace
