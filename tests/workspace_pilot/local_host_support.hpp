#pragma once
// The bundle's local Team host started as the pilot starts it: the startup
// line on standard input, the ready line read from standard output, standard
// error appended to host.log in the host folder. Killed when dropped.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace qv::testing {

struct RunningHost {
    platform::Child child;
    std::string endpoint;
    std::string workspace;
};

// Fails the test (and answers an empty endpoint) when no ready line comes.
RunningHost start_local_host(const std::filesystem::path& folder, const nlohmann::json& request);

// A startup request for business "biz-1" of "owner-user" with these tokens.
nlohmann::json local_host_request(const std::string& control_token,
                                  const std::string& session_token);

}  // namespace qv::testing
