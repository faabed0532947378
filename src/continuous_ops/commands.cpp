// The continuous-operations page commands: each forwards one request to the
// backend's supervisor and answers the reply's data unchanged.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "continuous_ops/auto_ops.hpp"

namespace qv::continuous_ops {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// Commands whose page value is the payload itself (null included).
struct ValueCommand {
    const char* command;
    const char* key;
    const char* operation;
};
constexpr ValueCommand kValueCommands[] = {
    {"continuous_ops_update_settings", "patch", "continuous-ops-settings-update"},
    {"continuous_ops_create_work_item", "input", "continuous-ops-work-create"},
    {"weekly_bot_receipts_owner", "request", "weekly-bot-receipts-owner"},
    {"continuous_ops_create_objective", "input", "continuous-ops-objective-create"},
};

// Commands that act on one work item with an optional reason; the payload
// always carries `reason`, null when none was given.
struct ReasonCommand {
    const char* command;
    const char* operation;
};
constexpr ReasonCommand kReasonCommands[] = {
    {"continuous_ops_decline_work_item", "continuous-ops-work-decline"},
    {"continuous_ops_repair_blocked_work_item", "continuous-ops-work-repair"},
    {"continuous_ops_retire_blocked_work_item", "continuous-ops-work-retire"},
    {"continuous_ops_cancel_work_item", "continuous-ops-work-cancel"},
    {"continuous_ops_retire_queued_work_item", "continuous-ops-work-retire-queued"},
};

// Commands that send the item's id with one required text.
struct TextCommand {
    const char* command;
    const char* key;
    const char* operation;
};
constexpr TextCommand kTextCommands[] = {
    {"continuous_ops_respond_to_owner_request", "response", "continuous-ops-work-respond"},
    {"continuous_ops_request_work_item_changes", "feedback", "continuous-ops-work-request-changes"},
};

// A value that is present and not null; anything but an object has no members.
const Json* dialogue_of(const Json& data) {
    if (!data.is_object()) return nullptr;
    auto it = data.find("dialogue");
    if (it == data.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("continuous_ops_snapshot", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        return run_auto_ops_operation({"continuous-ops-snapshot", business.value_or("")});
    });
    t.add("continuous_ops_update_objective", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        QV_TRY_ASSIGN(auto patch, inv.arg<Json>("patch"));
        QV_TRY_ASSIGN(std::string text,
                      compact_json(patch, "Failed to serialize objective update: "));
        // Staged when long like every payload: a patch of any size in place
        // would fail the run once it outgrows the command line.
        return run_auto_ops_operation({"continuous-ops-objective-update", id, text},
                                      /*staged=*/true);
    });
    t.add("continuous_ops_approve_work_item", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        return run_auto_ops_operation({"continuous-ops-work-approve", id});
    });
    for (const auto& c : kValueCommands) {
        t.add(c.command, Kind::Async, [c](Invocation& inv) -> Result<Json> {
            QV_TRY_ASSIGN(auto value, inv.arg<Json>(c.key));
            return run_auto_ops_request(c.operation, std::move(value));
        });
    }
    for (const auto& c : kTextCommands) {
        t.add(c.command, Kind::Async, [c](Invocation& inv) -> Result<Json> {
            QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
            QV_TRY_ASSIGN(auto text, inv.arg<std::string>(c.key));
            return run_auto_ops_request(c.operation, Json{{"id", id}, {c.key, text}});
        });
    }
    for (const auto& c : kReasonCommands) {
        t.add(c.command, Kind::Async, [c](Invocation& inv) -> Result<Json> {
            QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
            QV_TRY_ASSIGN(auto reason, inv.opt<std::string>("reason"));
            Json payload{{"id", id}, {"reason", nullptr}};
            if (reason) payload["reason"] = *reason;
            return run_auto_ops_request(c.operation, std::move(payload));
        });
    }
    t.add("continuous_ops_run_now", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(Json data, run_auto_ops_operation({"continuous-ops-worker-cycle"}));
        // The page hears the dialogue before the answer arrives.
        if (const Json* dialogue = dialogue_of(data); dialogue && inv.has_app())
            inv.app().emit("continuous-ops-dialogue", *dialogue);
        return data;
    });
    t.add("continuous_ops_supervisor_tick", Kind::Async, [](Invocation&) -> Result<Json> {
        return run_auto_ops_operation({"continuous-ops-supervisor-tick"});
    });
}

}  // namespace qv::continuous_ops
