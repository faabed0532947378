// The page's commands for the two stores the backend keeps for it: settings
// texts by key, and website targets per business. The core keeps no copy;
// every command is one backend operation. All six are asynchronous.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "backend/envelope.hpp"
#include "backend/staging.hpp"
#include "backend_settings/settings_kv.hpp"
#include "util/json_encode.hpp"

namespace qv::backend_settings {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// Targets are the page's JSON; the backend receives them as compact text
// with object members in key order. Long texts travel in staging files.
Result<Json> targets_call(const std::string& operation, const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api_staged(operation, args));
    return backend::parse_api_reply(reply);
}

std::string compact(const Json& value) {
    return json::to_json_text(value);
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("settings_targets_list", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        return targets_call("settings-targets-list", {business.value_or("")});
    });
    t.add("settings_target_upsert", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto data, inv.arg<Json>("data"));
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        return targets_call("settings-target-upsert", {compact(data), business.value_or("")});
    });
    t.add("settings_target_delete", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        QV_TRY(targets_call("settings-target-delete", {id}));
        return Json(nullptr);
    });
    t.add("settings_kv_get", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY_ASSIGN(std::string value, runtime::await_blocking("Settings read failed: ", [key] {
                          return get_gamification_setting(key);
                      }));
        return Json(std::move(value));
    });
    t.add("settings_kv_set", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY_ASSIGN(auto value, inv.arg<std::string>("value"));
        QV_TRY(runtime::await_blocking("Settings write failed: ", [key, value] {
            return set_gamification_setting(key, value);
        }));
        return Json(nullptr);
    });
    t.add("settings_migrate_targets", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto data, inv.arg<Json>("data"));
        return targets_call("settings-migrate-targets", {compact(data)});
    });
}

}  // namespace qv::backend_settings
