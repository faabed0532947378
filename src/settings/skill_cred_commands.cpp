// The page's skill-credential commands. Values go into the credential store
// and never come back: reading answers a mask, since the page only needs to
// know whether a credential is there. Consumers read values through
// read_skill_credential.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "settings/skill_credentials.hpp"
#include "settings/store.hpp"

namespace qv::settings {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

std::string business_in_effect(const std::optional<std::string>& given) {
    return given ? *given : active_business_id();
}

}  // namespace

void register_skill_cred_commands(router::CommandTable& t) {
    t.add("save_skill_cred", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY_ASSIGN(auto value, inv.arg<std::string>("value"));
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        std::optional<std::string_view> id;
        if (business) id = *business;
        return router::as_null(save_skill_credentials(key, value, id));
    });
    t.add("get_skill_cred", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        return Json(masked_credential(read_skill_credential(key, business_in_effect(business))));
    });
    t.add("delete_skill_cred", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY_ASSIGN(auto business, inv.opt<std::string>("businessId"));
        std::optional<std::string_view> id;
        if (business) id = *business;
        return router::as_null(delete_skill_credentials(key, id));
    });
    t.add("list_skill_cred_keys", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(indexed_skill_credential_keys()); });
    // These reach the credential store: off the window's loop, in call order.
    t.set_dispatch(
        {"save_skill_cred", "get_skill_cred", "delete_skill_cred", "list_skill_cred_keys"},
        router::queues::credentials());
}

}  // namespace qv::settings
