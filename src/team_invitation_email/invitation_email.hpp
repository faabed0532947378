#pragma once
// Team invitation e-mails: the host creates (or replaces) the invitation's
// e-mail record, this computer checks that the host's answer is exactly the
// invitation asked for, mails the join link once through one of the user's
// own accounts, and reports the outcome to the host as a receipt, "sent" or
// "uncertain". A delivery is never retried here; when it is in doubt the page
// refreshes the host's list before it offers a resend.
//
//   POST  /v1/workspaces/<ws>/invitation-emails[/<replaceId>]   key requestId
//   GET   /v1/workspaces/<ws>/invitation-emails                 after a replay
//   PATCH /v1/workspaces/<ws>/invitation-emails/<invitationId>  {requestId, state}
//
// Everything blocks (host requests, the credential store, the interpreter);
// callers are on the blocking pool.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::team_invitation_email {

struct InvitationEmailRequest {
    std::string business_id;
    std::string workspace_id;
    std::string expected_endpoint;
    std::string sender_id;
    json::OptValue body;  // forwarded unchanged; absent stands for null
    std::string request_id;
    std::optional<std::string> replace_id;
};

// The connection unchanged and its live capability document naming this
// device the owner of a host that sends e-mail invitations.
Result<void> require_invitation_capability(const workspace_pilot::Connection& c);

// The checks of the host's answer against the request before anything is
// mailed: the normalised recipient, the role, and the invitation itself.
Result<void> check_invitation_reply(const json::Json& reply, const json::Json& request,
                                    const std::string& recipient, const std::string& workspace_id,
                                    const workspace_pilot::Connection& c);

// The body of `workspace_send_invitation`: the receipt's reply, or the
// host's list of invitation e-mails when it had this request already.
Result<json::Json> workspace_send_invitation(const InvitationEmailRequest& r);

}  // namespace qv::team_invitation_email
