/*
 * Runs the bundle's host mode as a child process and waits for it to report where it listens. The
 * request goes in as one line, and the endpoint and workspace id come from the JSON line it
 * answers with.
 */
#include "workspace_pilot/local_host_support.hpp"

#include <gtest/gtest.h>

namespace qv::testing {

RunningHost start_local_host(const std::filesystem::path& folder, const nlohmann::json& request) {
    RunningHost host;
    std::filesystem::create_directories(folder);
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {std::string(QV_SOURCE_DIR) + "/bundle/index.js", "workspace-pilot-host",
              folder.string()};
    o.env = platform::current_environment();
    o.std_in = platform::Stdio::pipe();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::file(folder / "host.log", platform::Stdio::FileMode::append);
    auto child = platform::spawn(o);
    if (!child) {
        ADD_FAILURE() << child.error();
        return host;
    }
    host.child = std::move(*child);
    // Set before the early return below, so a host that stays silent still ends with the
    // RunningHost that owns it.
    host.child.set_kill_on_drop(true);
    auto written = host.child.std_in().write_all(request.dump() + "\n");
    EXPECT_TRUE(written) << written.error();
    host.child.std_in().close();
    // Waits at most 20 seconds. A read error and an empty line count alike as no ready line; a
    // line that is not JSON makes parse throw.
    auto line = host.child.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
    if (!line || line->data.empty()) {
        ADD_FAILURE() << "no ready line";
        return host;
    }
    const auto ready = nlohmann::json::parse(line->data);
    host.endpoint = ready.at("endpoint").get<std::string>();
    host.workspace = ready.at("workspaceId").get<std::string>();
    return host;
}

nlohmann::json local_host_request(const std::string& control_token,
                                  const std::string& session_token) {
    return {{"businessId", "biz-1"},      {"businessName", "Corner Shop"},
            {"controlToken", control_token}, {"deviceId", "operator-device"},
            {"deviceName", "Desk"},       {"sessionToken", session_token},
            {"userId", "owner-user"}};
}

}  // namespace qv::testing
