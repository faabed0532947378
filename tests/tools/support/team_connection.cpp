/*
 * Builds Team connections with fixed details and handles their credential entries under one
 * service name. The business id ties these together: test_connection puts it into credential_ref,
 * and remove_pilot_entries derives the entry names from it, so suites with different ids do not
 * touch each other's entries.
 */
#include "tools/support/team_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/credential_store.hpp"
#include "platform/process_info.hpp"

namespace qv::testing {

std::string unique_business_id(const std::string& tag) {
    static std::atomic<int> n{0};
    // The process id separates programs running together, the counter calls within one: process
    // 4321 gets h54-4321-1-a, then h54-4321-2-a.
    return "h54-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++n) + "-" + tag;
}

workspace_pilot::Connection test_connection(const std::string& business,
                                            const std::string& endpoint) {
    workspace_pilot::Connection c;
    c.business_id = business;
    c.name = "Shop";
    c.workspace_id = "ws_1";
    c.endpoint = endpoint;
    c.credential_ref = std::string(workspace_pilot::kSessionPrefix) + business;
    c.user_id = "user-1";
    c.device_id = "device-1";
    c.local_account_id = "acct-1";
    return c;
}

std::string stored_secret(const std::string& entry) {
    auto text = platform::credential_store()->read("quorvel", entry);
    // A failed read gives "<error>", so a test can tell it from a missing entry.
    if (!text) return "<error>";
    return *text ? **text : "<none>";
}

void store_secret(const std::string& entry, const std::string& text) {
    ASSERT_TRUE(platform::credential_store()->write("quorvel", entry, text));
}

std::vector<std::string> sent_requests(const FakeTeamHost& host) {
    std::vector<std::string> out;
    for (const auto& r : host.requests())
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

void remove_pilot_entries(const std::string& business) {
    // Removal results are ignored, so a test need not have written all three entries.
    auto store = platform::credential_store();
    for (const std::string& entry :
         {"workspace-pilot-session-" + business, "workspace-pilot-session-" + business + "-renewal",
          "workspace-pilot-control-" + business})
        (void)store->remove("quorvel", entry);
}

}  // namespace qv::testing
