// The heartbeat's page commands, all synchronous.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/command_value.hpp"
#include "heartbeat/heartbeat_control.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "platform/app_shell.hpp"
#include "util/json_record.hpp"

namespace qv::heartbeat {
namespace {

using router::Invocation;
using router::Json;

Result<HeartbeatStore> store_of(Invocation& inv) {
    if (!inv.has_app()) return err("The heartbeat runs only inside the application");
    return inv.state<HeartbeatStore>();
}

// Events go to the application the command came from, while it is the
// running one: a heartbeat thread may outlive it at exit.
EmitEvent emitter_of(Invocation& inv) {
    app::App* app = &inv.app();
    return [app](const std::string& event, const std::string& payload) {
        if (app::current() == app) app->shell().emit(event, payload);
    };
}


}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("heartbeat_init", router::Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto dir, inv.path("workspaceDir"));
        QV_TRY_ASSIGN(auto store, store_of(inv));
        return router::as_value(heartbeat_init(store, dir));
    });
    t.add("heartbeat_start", router::Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto store, store_of(inv));
        return router::as_value(heartbeat_start(store, emitter_of(inv)));
    });
    t.add("heartbeat_stop", router::Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto store, store_of(inv));
        return router::as_value(heartbeat_stop(store));
    });
    t.add("heartbeat_reload", router::Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto store, store_of(inv));
        return router::as_value(heartbeat_reload(store));
    });
    t.add("heartbeat_status", router::Kind::Sync, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto store, store_of(inv));
        QV_TRY_ASSIGN(auto status, heartbeat_status(store));
        return router::record_reply(status);
    });
    t.add("heartbeat_trigger", router::Kind::Sync, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto store, store_of(inv));
        QV_TRY_ASSIGN(auto pass, heartbeat_trigger(store, emitter_of(inv)));
        return router::record_reply(pass);
    });
    // A triggered pass waits for its checks' backend runs: off the window's
    // loop, in call order with the heartbeat's other commands.
    t.set_dispatch({"heartbeat_init", "heartbeat_start", "heartbeat_stop", "heartbeat_reload",
                    "heartbeat_status", "heartbeat_trigger"},
                   router::queues::heartbeat());
}

}  // namespace qv::heartbeat
