// Page commands of the Team invitation e-mail module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "team_invitation_email/connection_test.hpp"
#include "team_invitation_email/email_accounts.hpp"
#include "team_invitation_email/invitation_email.hpp"

namespace qv::team_invitation_email {
namespace {

// The body's own sentence reaches the page; `failed` only when the blocking
// task itself ends abnormally.
template <class F>
Result<router::Json> on_blocking_pool(const char* failed, F body) {
    try {
        return runtime::run_blocking(std::move(body)).get();
    } catch (...) {
        return err(failed);
    }
}

}  // namespace

void register_commands(router::CommandTable& t) {
    // The accounts of Email Setup that can send a Team invitation.
    t.add("workspace_invitation_senders", router::Kind::Async,
          [](router::Invocation&) -> Result<router::Json> {
              return on_blocking_pool("Cannot read invitation senders",
                                      [] { return workspace_invitation_senders(); });
          });
    // Mails one Team invitation and tells the host how that went.
    t.add("workspace_send_invitation", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              InvitationEmailRequest r;
              QV_TRY_ASSIGN(r.business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(r.workspace_id, inv.arg<std::string>("workspaceId"));
              QV_TRY_ASSIGN(r.expected_endpoint, inv.arg<std::string>("expectedEndpoint"));
              QV_TRY_ASSIGN(r.sender_id, inv.arg<std::string>("senderId"));
              QV_TRY_ASSIGN(auto body, inv.arg<router::Json>("body"));
              r.body.assign(std::move(body));
              QV_TRY_ASSIGN(r.request_id, inv.arg<std::string>("requestId"));
              QV_TRY_ASSIGN(r.replace_id, inv.opt<std::string>("replaceId"));
              return on_blocking_pool(
                  "Invitation delivery is unconfirmed; refresh invitations before resending",
                  [r = std::move(r)] { return workspace_send_invitation(r); });
          });
    // Signs in to a draft account's IMAP and SMTP servers and out again.
    t.add("personal_email_connection_test", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto draft, inv.arg<router::Json>("draft"));
              return on_blocking_pool("Email connection test failed", [draft = std::move(draft)] {
                  return personal_email_connection_test(draft);
              });
          });
}

}  // namespace qv::team_invitation_email
