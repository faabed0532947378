#include "heartbeat/heartbeat_records.hpp"

#include <nlohmann/json.hpp>

namespace qv::heartbeat {
namespace {

// One writer for both kinds of JSON: the ordered one keeps the keys in
// declaration order where the record travels as text.
template <class J>
J text_or_null(const std::optional<std::string>& s) {
    return s ? J(*s) : J(nullptr);
}

template <class J>
J build(const CheckResult& r) {
    J j = J::object();
    j["check_id"] = r.check_id;
    j["status"] = r.status;
    j["message"] = text_or_null<J>(r.message);
    j["timestamp"] = r.timestamp;
    j["target"] = text_or_null<J>(r.target);
    j["channel"] = text_or_null<J>(r.channel);
    return j;
}

template <class J>
J build(const HeartbeatExecution& e) {
    J results = J::array();
    for (const auto& r : e.results) results.push_back(build<J>(r));
    J j = J::object();
    j["timestamp"] = e.timestamp;
    j["status"] = e.status;
    j["results"] = std::move(results);
    j["summary"] = text_or_null<J>(e.summary);
    return j;
}

template <class J>
J build(const HeartbeatRun& r) {
    J j = J::object();
    j["id"] = r.id;
    j["start_time"] = r.start_time;
    j["end_time"] = r.end_time;
    j["status"] = r.status;
    j["checks"] = r.checks;
    j["alerts"] = r.alerts;
    j["response"] = build<J>(r.response);
    return j;
}

}  // namespace

nlohmann::json to_json(const CheckResult& r) {
    return build<nlohmann::json>(r);
}
nlohmann::json to_json(const HeartbeatExecution& e) {
    return build<nlohmann::json>(e);
}
nlohmann::json to_json(const HeartbeatRun& r) {
    return build<nlohmann::json>(r);
}

std::string to_json_text(const HeartbeatExecution& e) {
    return build<nlohmann::ordered_json>(e).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::heartbeat
