// The tunnel's page commands.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/tunnel.hpp"
#include "platform/credential_store.hpp"
#include "settings/store.hpp"
#include "util/text.hpp"

namespace qv::tunnel {

// All handlers are Kind::Sync and share one tunnel queue through the list at the end, so a name
// added here must be added there too to run in order with the others. The handlers that change the
// named tunnel answer with a fresh named_tunnel_config(), so the page gets the resulting state in
// the same round trip.
void register_commands(router::CommandTable& t) {
    using router::Invocation;
    using router::Kind;
    t.add("tunnel_start", Kind::Sync, [](Invocation&) -> Result<Json> { return start_tunnel(); });
    t.add("tunnel_stop", Kind::Sync, [](Invocation&) -> Result<Json> {
        // Switched off before the process is stopped, because the watchdog restarts a stopped
        // tunnel while auto-connect is on. If this write fails, the command returns the error and
        // the tunnel keeps running.
        QV_TRY(write_connection_control(false));
        stop_tunnel_process();
        return Json(nullptr);
    });
    t.add("tunnel_status", Kind::Sync, [](Invocation&) -> Result<Json> { return tunnel_state(); });
    t.add("tunnel_check", Kind::Sync, [](Invocation&) -> Result<Json> {
        // A program that is not found is an ordinary answer, {"found": false} without a path, not
        // an error.
        if (auto p = backend::find_cloudflared()) return Json{{"found", true}, {"path", *p}};
        return Json{{"found", false}};
    });
    t.add("tunnel_download", Kind::Sync, [](Invocation&) -> Result<Json> { return tunnel_download(); });
    t.add("tunnel_get_named_config", Kind::Sync,
          [](Invocation&) -> Result<Json> { return named_tunnel_config(); });
    t.add("tunnel_save_named_token", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto token, inv.arg<std::string>("token"));
        auto store = platform::credential_store();
        if (!store) return err("Keychain error: no credential store");
        // Trimmed before the empty check, so a token of spaces alone is refused and the stored one
        // is not overwritten.
        std::string trimmed(text::trim(token));
        if (trimmed.empty()) return err("Token is empty. Paste the Cloudflare tunnel token from the dashboard.");
        if (auto w = store->write("quorvel", "cloudflare_tunnel_token", trimmed); !w)
            return err("Failed to save tunnel token: " + w.error());
        return named_tunnel_config();
    });
    t.add("tunnel_clear_named_token", Kind::Sync, [](Invocation&) -> Result<Json> {
        if (auto store = platform::credential_store()) (void)store->remove("quorvel", "cloudflare_tunnel_token");
        return named_tunnel_config();
    });
    t.add("tunnel_save_named_public_url", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto url, inv.arg<std::string>("publicUrl"));
        const std::string normalized = normalize_public_url(url);
        QV_TRY(settings::update_config_object("cloudflareTunnelPublicUrl",
                                              [&](Json& v) -> Result<void> {
                                                  // Only this key of the config object is set here.
                                                  v["cloudflareTunnelPublicUrl"] = normalized;
                                                  return {};
                                              }));
        return named_tunnel_config();
    });
    // Starting waits for the program, downloading for the network and the
    // token for the credential store: all run off the window's loop, in call
    // order.
    t.set_dispatch({"tunnel_start", "tunnel_stop", "tunnel_status", "tunnel_check",
                    "tunnel_download", "tunnel_get_named_config", "tunnel_save_named_token",
                    "tunnel_clear_named_token", "tunnel_save_named_public_url"},
                   router::queues::tunnel());
}

}  // namespace qv::tunnel
