// The bridge's and the tunnel's page commands, and the hooks through which the rest of the
// core reaches the bridge (history notices, the exit stop, the admin token in
// backend children).
#include <exception>
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "app/shutdown.hpp"
#include "backend/bridge.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_notice.hpp"
#include "backend/child_env.hpp"
#include "backend/runner.hpp"
#include "backend/tunnel.hpp"
#include "backend/typed_envelope.hpp"
#include "settings/bridge_token.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace qv::tunnel {
// Declared here so that the registration below can add the tunnel's commands to the same table.
void register_commands(router::CommandTable& t);
}

namespace qv::bridge {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// A failed run returns its own error at once; otherwise the reply is unpacked and its data, or the
// backend's refusal, goes to the page.
Result<Json> bridge_regenerate_token() {
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api({"bridge-regenerate-token"}));
    return backend::data_reply<Json>("bridge-regenerate-token", reply);
}

// Hands callbacks to modules that do not call the bridge directly. The lambdas capture nothing, so
// they stay valid however late an exit path runs them.
void install_hooks() {
    backend::set_history_notifier(
        [](const std::string& p, const std::string& t) { notify_bridge_history_updated(p, t); });
    exit_cleanup::set_bridge_stopper([] { stop_bridge_process(); });
    exit_cleanup::set_tunnel_stopper([] { tunnel::stop_tunnel_process(); });
    backend::set_env_step(backend::EnvStep::BridgeAdminToken,
                          [](platform::EnvList& env, backend::ChildKind kind) {
                              // Helper children start without the token. The other kinds, the
                              // bridge among them, get the same process token that the admin
                              // requests send, which is how the bridge can recognise them.
                              if (kind == backend::ChildKind::Helper) return;
                              platform::env_set(env, "QV_BRIDGE_ADMIN_TOKEN",
                                                settings::process_bridge_admin_token());
                          });
}

}  // namespace

void register_commands(router::CommandTable& t) {
    // Until the hooks are in place the exit stops do nothing, so they are installed before any
    // command that could start a bridge is added.
    install_hooks();
    tunnel::register_commands(t);

    t.add("bridge_start", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // A call without a port leaves this empty, and the start then uses the current port.
        QV_TRY_ASSIGN(auto port, inv.opt<std::uint16_t>("port"));
        return start_bridge_process(port);
    });
    t.add("bridge_stop", Kind::Sync, [](Invocation&) -> Result<Json> {
        stop_bridge_process();
        return Json(nullptr);
    });
    t.add("bridge_status", Kind::Async, [](Invocation&) -> Result<Json> {
        try {
            // The status call may wait for the slot's lock, which a stop holds until the child has
            // ended, so it runs on the blocking pool. get() rethrows what the task threw, and the
            // handler below turns that into an error.
            return runtime::run_blocking([] { return bridge_process_status(); }).get();
        } catch (const std::exception& e) {
            return err(std::string("Bridge status worker failed: ") + e.what());
        }
    });
    // Shares the bridge queue, so a call made after a successful bridge_start on 7900 answers 7900
    // and not the port before it.
    t.add("get_bridge_port", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(current_bridge_port()); });
    t.add("bridge_admin_token", Kind::Sync, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(auto token, settings::read_bridge_admin_token());
        return Json(token);
    });
    t.add("bridge_regenerate_token", Kind::Sync,
          [](Invocation&) -> Result<Json> { return bridge_regenerate_token(); });
    t.add("bridge_broadcast_alert", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto alert_type, inv.arg<std::string>("alertType"));
        QV_TRY_ASSIGN(auto title, inv.arg<std::string>("title"));
        QV_TRY_ASSIGN(auto body, inv.arg<std::string>("body"));
        QV_TRY_ASSIGN(auto job_id, inv.opt<std::string>("jobId"));
        QV_TRY_ASSIGN(auto data, inv.opt<Json>("data"));
        // Fails only when the bridge answers with a status outside 200 to 299; one that cannot be
        // reached still gives the page null.
        QV_TRY(post_bridge_broadcast_alert(alert_type, title, body, job_id, data));
        return Json(nullptr);
    });
    // The token and the alert wait for a backend run and the bridge: off the
    // window's loop, in call order with the bridge's other commands.
    t.set_dispatch({"bridge_start", "bridge_stop", "get_bridge_port", "bridge_admin_token",
                    "bridge_regenerate_token", "bridge_broadcast_alert"},
                   router::queues::bridge());
}

}  // namespace qv::bridge
