#include "heartbeat/heartbeat_records.hpp"

#include <nlohmann/json.hpp>

namespace qv::heartbeat {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const CheckResult& r) {
    return {{"check_id", r.check_id},     {"status", r.status},
            {"message", text_or_null(r.message)}, {"timestamp", r.timestamp},
            {"target", text_or_null(r.target)},   {"channel", text_or_null(r.channel)}};
}

nlohmann::json to_json(const HeartbeatExecution& e) {
    auto results = nlohmann::json::array();
    for (const auto& r : e.results) results.push_back(to_json(r));
    return {{"timestamp", e.timestamp},
            {"status", e.status},
            {"results", std::move(results)},
            {"summary", text_or_null(e.summary)}};
}

nlohmann::json to_json(const HeartbeatRun& r) {
    return {{"id", r.id},         {"start_time", r.start_time}, {"end_time", r.end_time},
            {"status", r.status}, {"checks", r.checks},         {"alerts", r.alerts},
            {"response", to_json(r.response)}};
}

}  // namespace qv::heartbeat
