/*
 * Defines how the heartbeat's records are written as JSON, by pairing each member with its key.
 * Each json_record function builds its table on the first call and returns the same one from then
 * on. The records nest: a status may hold the last run, a run holds its execution, and an
 * execution holds the check results. A member added to a struct stays out of the JSON until it is
 * listed here too.
 */
#include "heartbeat/heartbeat_records.hpp"

#include "util/json_record.hpp"

namespace qv::heartbeat {

using json::field;

const json::Record<CheckResult>& CheckResult::json_record() {
    using R = CheckResult;
    // A function-local static is initialized once, even when threads make the first call together.
    static const json::Record<R> r("CheckResult", {
                                                      field<&R::check_id>("check_id"),
                                                      field<&R::status>("status"),
                                                      field<&R::message>("message"),
                                                      field<&R::timestamp>("timestamp"),
                                                      field<&R::target>("target"),
                                                      field<&R::channel>("channel"),
                                                  });
    return r;
}

const json::Record<HeartbeatExecution>& HeartbeatExecution::json_record() {
    using R = HeartbeatExecution;
    // The key is a separate string, so renaming a member leaves the JSON unchanged, while changing
    // the string changes what readers of the record see.
    static const json::Record<R> r("HeartbeatExecution", {
                                                             field<&R::timestamp>("timestamp"),
                                                             field<&R::status>("status"),
                                                             field<&R::results>("results"),
                                                             field<&R::summary>("summary"),
                                                         });
    return r;
}

const json::Record<HeartbeatRun>& HeartbeatRun::json_record() {
    using R = HeartbeatRun;
    // `checks` and `alerts` are plain counts; the individual results sit inside `response`.
    static const json::Record<R> r("HeartbeatRun", {
                                                       field<&R::id>("id"),
                                                       field<&R::start_time>("start_time"),
                                                       field<&R::end_time>("end_time"),
                                                       field<&R::status>("status"),
                                                       field<&R::checks>("checks"),
                                                       field<&R::alerts>("alerts"),
                                                       field<&R::response>("response"),
                                                   });
    return r;
}

const json::Record<HeartbeatStatus>& HeartbeatStatus::json_record() {
    using R = HeartbeatStatus;
    // The keys here are camelCase, but the run under "lastExecution" has a table of its own and
    // keeps snake_case keys such as "start_time".
    static const json::Record<R> r("HeartbeatStatus",
                                   {
                                       field<&R::running>("running"),
                                       field<&R::enabled>("enabled"),
                                       field<&R::interval>("interval"),
                                       field<&R::checks_count>("checksCount"),
                                       field<&R::within_active_hours>("withinActiveHours"),
                                       field<&R::last_execution>("lastExecution"),
                                   });
    return r;
}

std::string to_json_text(const HeartbeatExecution& e) {
    // The json:: qualifier is needed: without it the call would find this very function and
    // recurse without end.
    return json::to_json_text(e);
}

}  // namespace qv::heartbeat
