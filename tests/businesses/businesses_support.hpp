#pragma once
// The business commands through the real command table, in a fresh HOME per
// test, with the module's clock stopped at a known instant.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::businesses::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 2025-03-14T08:30:05.123Z
inline constexpr std::int64_t kFixedMs = 1741941005123;
inline constexpr const char* kFixedText = "2025-03-14T08:30:05.123+00:00";

class BusinessesTest : public ::testing::Test {
  protected:
    BusinessesTest();
    ~BusinessesTest() override;

    fs::path data() const { return home_.data_dir(); }
    // The answer of a command that must succeed, as the page gets it.
    Json value_of(const std::string& name, const Json& args = Json::object());
    std::string text_of(const std::string& name, const Json& args = Json::object());
    // The sentence of a command that must fail.
    std::string error_of(const std::string& name, const Json& args = Json::object());
    void stop_clock_at(std::int64_t ms);

    // Every path under HOME, relative to it, lock files left out.
    std::set<std::string> tree() const;

    testing::TempHome home_;
};

}  // namespace qv::businesses::test
