#pragma once
// Saved connections and their credential entries for the suites that talk to
// a Team host. Every suite shares the session keyring, so each
// test names its own business and removes only its own entries.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/fake_team_host.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::testing {

// "h54-<pid>-<n>-<tag>": a business id no other test program uses.
std::string unique_business_id(const std::string& tag);

// A client connection of `business` to `endpoint`, owned by "acct-1".
workspace_pilot::Connection test_connection(const std::string& business,
                                            const std::string& endpoint);

// The credential-store entry's text, or "<none>".
std::string stored_secret(const std::string& entry);
void store_secret(const std::string& entry, const std::string& text);
// "METHOD path" of every request the host got so far.
std::vector<std::string> sent_requests(const FakeTeamHost& host);
// Removes the session, renewal and control entries of `business`.
void remove_pilot_entries(const std::string& business);

}  // namespace qv::testing
