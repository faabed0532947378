#pragma once
// Helpers of the settings suites.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/memory_credentials.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// Runs qv-invoke with the calls (name, arguments JSON, ...) in a private
// session bus with its own unlocked keyring, so the Secret Service store is
// the real one and no other test sees its entries.
RunResult invoke_in_session(const TempHome& home, const std::vector<std::string>& calls);

// One parsed reply line per call.
std::vector<nlohmann::json> replies(const RunResult& r);

std::filesystem::path config_file(const TempHome& home);

}  // namespace qv::testing
