#pragma once
// Scheduled jobs as the backend lists them and the page's request to create
// one. Object or array form; the two trailing fields may be left out and
// then read as the empty business and "always".
#include <cstdint>
#include <optional>
#include <string>

namespace qv::json {
template <class R>
class Record;
}

namespace qv::records {

struct ScheduledJobInfo {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    bool enabled = false;
    std::string schedule_text;
    std::string action_text;
    std::optional<std::int64_t> next_run_ms;
    std::optional<std::int64_t> running_at_ms;
    std::optional<std::string> last_status;
    std::string business_id;
    std::string visibility = "always";
    static const json::Record<ScheduledJobInfo>& json_record();
};

struct CreateJobRequest {
    std::string name;
    std::string schedule_str;
    std::string action_kind;
    std::string action_content;
    std::string business_id;
    std::string visibility = "always";
    static const json::Record<CreateJobRequest>& json_record();
};

}  // namespace qv::records
