#pragma once
// One heartbeat pass: each enabled check goes to the default agent through
// the backend operation "send-agent-message", one after the other; the
// answers' STATUS and MESSAGE lines become the results. A completed pass is
// stored as the store's last run, told to the page as "heartbeat-response"
// when a check is not ok (or showOk is set), and, when a check is not ok,
// alerted to the companion apps through the bridge.
#include <string>

#include "heartbeat/heartbeat_store.hpp"
#include "util/result.hpp"

namespace qv::heartbeat {

Result<void> run_heartbeat_checks(const EmitEvent& emit, const HeartbeatStore& store);

// The message the agent gets for a check's text.
std::string heartbeat_prompt(const std::string& check_text);

// A result from the agent's answer text, without id, time and tags.
CheckResult read_answer(const std::string& answer);

// The summary of the results that are not ok; none when all are.
std::optional<std::string> summarize(const std::vector<CheckResult>& results);

// The bridge alert's body for a summary (compact JSON).
std::string alert_body(const std::string& summary);

}  // namespace qv::heartbeat
