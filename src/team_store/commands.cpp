// The Team connection store's page commands. The backend keeps the store; each
// command hands it one operation and answers the reply's data, whatever its
// `success` says. No account scope is entered: saved connections can be
// listed, added, switched and removed whether or not anyone is signed in.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"

namespace qv::team_store {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// The connection text may be any length and is passed as it is; long ones
// travel in a staging file.
Result<Json> store_call(const std::string& operation, const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api_staged(operation, args));
    return backend::data_reply<Json>(operation, reply);
}

// The synchronous members of the family share one shape: one text argument.
// Each waits for a backend run, off the window's loop and in call order.
void add_sync(router::CommandTable& t, const char* command, const char* operation,
              const char* key) {
    t.add(
        command, Kind::Sync,
        [operation, key](Invocation& inv) -> Result<Json> {
            QV_TRY_ASSIGN(auto value, inv.arg<std::string>(key));
            return store_call(operation, {value});
        },
        router::queues::team_store());
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("team_store_get", Kind::Async, [](Invocation&) -> Result<Json> {
        return runtime::await_blocking("Team connection read failed: ",
                                       [] { return store_call("team-store-get", {}); });
    });
    add_sync(t, "team_store_add", "team-store-add", "connectionJson");
    add_sync(t, "team_store_switch", "team-store-switch", "teamId");
    add_sync(t, "team_store_remove", "team-store-remove", "teamId");
}

}  // namespace qv::team_store
