// The scheduler's page commands. The job commands wait for the backend inside
// their own task and read its reply by the scheduling rule: only `success`
// true counts, and the words are "Failed to parse response: " and
// "Unknown error".
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "backend/envelope.hpp"
#include "backend/off_thread.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "records/job_records.hpp"
#include "scheduler/calendar.hpp"
#include "scheduler/forced_tick.hpp"
#include "scheduler/growth.hpp"
#include "scheduler/video.hpp"
#include "util/json_decode.hpp"
#include "util/json_encode.hpp"
#include "util/json_record.hpp"

namespace qv::scheduler {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// One backend call with the argument at `staged_at` (if any) staged when long;
// the staging file is gone before the reply is read.
Result<Json> job_call(std::vector<std::string> args, std::optional<std::size_t> staged_at) {
    std::optional<backend::StagedArgument> staged;
    if (staged_at) {
        staged = backend::spill_long_argument(args[*staged_at]);
        args[*staged_at] = staged->argument;
    }
    auto reply = backend::run_node_api(args);
    if (staged) backend::remove_staging_file(*staged);
    if (!reply) return std::move(reply).take_error();
    return backend::parse_reply_text(*reply);
}

Result<router::Answer> list_jobs() {
    QV_TRY_ASSIGN(Json data, job_call({"schedule-list"}, std::nullopt));
    auto jobs = json::decode<std::vector<records::ScheduledJobInfo>>(data);
    if (!jobs) return err("Failed to deserialize jobs: " + jobs.error());
    return router::record_reply(*jobs);
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("create_scheduled_job", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto req, inv.arg<records::CreateJobRequest>("request"));
        QV_TRY_ASSIGN(Json data,
                      job_call({"schedule-create", req.name, req.schedule_str, req.action_kind,
                                req.action_content, req.business_id, req.visibility},
                               4));
        return Json(data.is_string() ? data.get<std::string>() : std::string());
    });
    t.add("get_scheduled_jobs", Kind::Async,
          [](Invocation&) -> Result<router::Answer> { return list_jobs(); });
    t.add("delete_scheduled_job", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("jobId"));
        QV_TRY(job_call({"schedule-delete", id}, std::nullopt));
        return Json(nullptr);
    });
    t.add("toggle_scheduled_job", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("jobId"));
        QV_TRY_ASSIGN(auto enabled, inv.arg<bool>("enabled"));
        QV_TRY(job_call({"schedule-toggle", id, enabled ? "true" : "false"}, std::nullopt));
        return Json(nullptr);
    });
    t.add("tool_call_proxy", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        QV_TRY_ASSIGN(auto params, inv.arg<std::string>("params"));
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        std::vector<std::string> args{"tool-call-proxy", name, params};
        if (business) args.push_back(*business);
        return job_call(std::move(args), 2);
    });
    t.add("sync_calendar_entries", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto entries, inv.arg<std::vector<Json>>("entries"));
        return router::as_null(sync_calendar_entries(Json(std::move(entries))));
    });

    // Returns at once and never says whether a pass ran: the outcome shows
    // only as events and console lines of the pass itself.
    t.add("force_schedule_tick", router::Kind::Sync,
          [](router::Invocation& inv) -> Result<router::Json> {
              if (inv.has_app())
                  off_thread::force_schedule_tick(pending_forced_schedule_tick(inv.app()));
              return nullptr;
          });

    register_growth_commands(t);
    register_video_commands(t);
}

}  // namespace qv::scheduler
