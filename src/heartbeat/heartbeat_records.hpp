#pragma once
// The records of one heartbeat pass, as the page reads them (snake_case keys).
// Times are milliseconds since 1970 (UTC).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::heartbeat {

struct CheckResult {
    std::string check_id;
    std::string status;  // "ok", "warning", "alert" or "error"
    std::optional<std::string> message;
    std::int64_t timestamp = 0;
    std::optional<std::string> target;
    std::optional<std::string> channel;
};

struct HeartbeatExecution {
    std::int64_t timestamp = 0;
    std::string status;  // "HEARTBEAT_OK" or "HEARTBEAT_ALERT"
    std::vector<CheckResult> results;
    std::optional<std::string> summary;  // none when every check is ok
};

struct HeartbeatRun {
    std::string id;  // "hb-" and the start in whole seconds
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    std::string status = "completed";
    std::uint64_t checks = 0;
    std::uint64_t alerts = 0;
    HeartbeatExecution response;
};

nlohmann::json to_json(const CheckResult& r);
nlohmann::json to_json(const HeartbeatExecution& e);
nlohmann::json to_json(const HeartbeatRun& r);
// Compact text with the keys in the order above.
std::string to_json_text(const HeartbeatExecution& e);

}  // namespace qv::heartbeat
