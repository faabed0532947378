// Page commands of the provider keys.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "settings/provider_lists.hpp"

namespace qv::credentials {

using router::Invocation;
using router::Json;
using router::Kind;

void register_commands(router::CommandTable& t) {
    t.add("save_provider_key", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
        QV_TRY(settings::save_provider_key(provider, key));
        return Json(nullptr);
    });
    t.add("list_provider_keys", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(settings::list_provider_keys()); });
    // These reach the credential store: off the window's loop, in call order.
    t.set_dispatch({"save_provider_key", "list_provider_keys"}, router::queues::credentials());
}

}  // namespace qv::credentials
