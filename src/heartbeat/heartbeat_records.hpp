#pragma once
// The records of one heartbeat pass and the status the page asks for, each
// written with its members in declaration order (snake_case keys for the pass
// records). Times are milliseconds since 1970 (UTC).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::json {
template <class R>
class Record;
}

namespace qv::heartbeat {

struct CheckResult {
    std::string check_id;
    std::string status;  // "ok", "warning", "alert" or "error"
    std::optional<std::string> message;
    std::int64_t timestamp = 0;
    std::optional<std::string> target;
    std::optional<std::string> channel;
    static const json::Record<CheckResult>& json_record();
};

struct HeartbeatExecution {
    std::int64_t timestamp = 0;
    std::string status;  // "HEARTBEAT_OK" or "HEARTBEAT_ALERT"
    std::vector<CheckResult> results;
    std::optional<std::string> summary;  // none when every check is ok
    static const json::Record<HeartbeatExecution>& json_record();
};

struct HeartbeatRun {
    std::string id;  // "hb-" and the start in whole seconds
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    std::string status = "completed";
    std::uint64_t checks = 0;
    std::uint64_t alerts = 0;
    HeartbeatExecution response;
    static const json::Record<HeartbeatRun>& json_record();
};

// What heartbeat_status answers.
struct HeartbeatStatus {
    bool running = false;
    bool enabled = false;
    std::uint64_t interval = 0;  // minutes
    std::uint64_t checks_count = 0;
    bool within_active_hours = false;
    std::optional<HeartbeatRun> last_execution;
    static const json::Record<HeartbeatStatus>& json_record();
};

// Compact text with the keys in the order above.
std::string to_json_text(const HeartbeatExecution& e);

}  // namespace qv::heartbeat
