// Page commands of the verified Team account, the hosted-account session
// tokens and the account-bound OAuth connections.
#include <nlohmann/json.hpp>

#include "accounts/oauth_commands.hpp"
#include "accounts/oauth_store.hpp"
#include "accounts/session_tokens.hpp"
#include "accounts/team_sync.hpp"
#include "accounts/verified_account.hpp"
#include "app/command.hpp"
#include "app/command_queues.hpp"

namespace qv::accounts {

using router::Invocation;
using router::Json;
using router::Kind;

// The scope check and the OAuth hooks are installed before any command is added. A new Sync
// command that reaches the credential store must also be named in the set_dispatch list below, or
// it will not run in order with the others.
void register_commands(router::CommandTable& t) {
    install_account_scope_check();
    install_oauth_hooks();

    t.add("workspace_customer_account_sync", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto token, inv.opt<std::string>("accessToken"));
        return workspace_customer_account_sync(std::move(token));
    });

    t.add("get_refresh_token", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(get_refresh_token()); });
    // A failed read is passed on as an error, so the page can tell it from a plain `signedOut:
    // false`.
    t.add("get_auth_session_status", Kind::Sync, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(bool signed_out, get_auth_session_signed_out());
        return Json{{"signedOut", signed_out}};
    });
    // A missing `allowSignIn` counts as false, so a caller has to ask for a sign-in explicitly.
    t.add("save_refresh_token", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto token, inv.arg<std::string>("token"));
        QV_TRY_ASSIGN(auto allow, inv.opt<bool>("allowSignIn"));
        return router::as_null(save_refresh_token(token, allow.value_or(false)));
    });
    t.add("clear_refresh_token", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_null(clear_refresh_token()); });
    t.add("save_team_refresh_token", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto token, inv.arg<std::string>("token"));
        return router::as_null(save_team_refresh_token(token));
    });
    t.add("get_team_refresh_token", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(get_team_refresh_token()); });

    // This also belongs on the credentials queue: when the settings list names the Codex provider,
    // its stored credentials are read to decide whether to show it.
    t.add("list_oauth_providers", Kind::Sync,
          [](Invocation&) -> Result<Json> { return list_oauth_providers(); });
    t.add("get_oauth_provider_status", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        return oauth_provider_status(provider);
    });
    t.add("delete_oauth_provider", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        return router::as_null(delete_oauth_provider(provider));
    });
    // These reach the credential store: off the window's loop, in call order.
    t.set_dispatch({"get_refresh_token", "get_auth_session_status", "save_refresh_token",
                    "clear_refresh_token", "save_team_refresh_token", "get_team_refresh_token",
                    "list_oauth_providers", "get_oauth_provider_status", "delete_oauth_provider"},
                   router::queues::credentials());
    // Left off the credentials queue on purpose of ordering: the body waits for the helper's
    // login, up to ten minutes, and would hold back every credential command queued behind it.
    t.add("oauth_connect_provider", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        return router::as_null(oauth_connect_provider(provider));
    });
    // Waits for the helper for up to two minutes, so it stays off that queue too. A model outside
    // the fixed list is refused before the helper starts.
    t.add("verify_chatgpt_model", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto model, inv.arg<std::string>("model"));
        return verify_chatgpt_model(model);
    });
}

}  // namespace qv::accounts
