/*
 * Builds the tables that tie the JSON members of listed jobs and of job creation requests to the
 * fields of their structs. Each `json_record` makes its table on the first call and returns the
 * same object afterwards, so callers may hold the reference. The order of the entries counts as
 * much as their names, because in array form a value is known by its position alone.
 */
#include "records/job_records.hpp"

#include "util/json_record.hpp"

namespace qv::records {
namespace {
using json::field;
using json::Presence;
}  // namespace

const json::Record<ScheduledJobInfo>& ScheduledJobInfo::json_record() {
    using R = ScheduledJobInfo;
    // The two Defaulted entries must stay last: an array of nine values fills `id` to
    // `last_status` and still lines up with `business_id` and `visibility` left out.
    static const json::Record<R> r("ScheduledJobInfo",
                                   {
                                       field<&R::id>("id"),
                                       field<&R::name>("name"),
                                       field<&R::description>("description"),
                                       field<&R::enabled>("enabled"),
                                       field<&R::schedule_text>("schedule_text"),
                                       field<&R::action_text>("action_text"),
                                       field<&R::next_run_ms>("next_run_ms"),
                                       field<&R::running_at_ms>("running_at_ms"),
                                       field<&R::last_status>("last_status"),
                                       field<&R::business_id>("business_id", Presence::Defaulted),
                                       field<&R::visibility>("visibility", Presence::Defaulted),
                                   });
    return r;
}

const json::Record<CreateJobRequest>& CreateJobRequest::json_record() {
    using R = CreateJobRequest;
    // Here the first four entries are required, so the shortest array form has four values.
    static const json::Record<R> r("CreateJobRequest",
                                   {
                                       field<&R::name>("name"),
                                       field<&R::schedule_str>("schedule_str"),
                                       field<&R::action_kind>("action_kind"),
                                       field<&R::action_content>("action_content"),
                                       field<&R::business_id>("business_id", Presence::Defaulted),
                                       field<&R::visibility>("visibility", Presence::Defaulted),
                                   });
    return r;
}

}  // namespace qv::records
