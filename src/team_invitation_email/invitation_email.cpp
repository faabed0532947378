/*
 * Carries one invitation from the request to the receipt. Everything that can be checked locally,
 * including the sending account and the interpreter, is settled before the POST, so a setup
 * problem does not leave an invitation on the host that was never mailed. The host's reply must
 * then match the request before its join link is composed and mailed. The connection is checked
 * again on both sides of the delivery, since it may change while these slow steps run.
 */
#include "team_invitation_email/invitation_email.hpp"

#include <nlohmann/json.hpp>

#include "backend/runtime_paths.hpp"
#include "team_invitation_email/control_characters.hpp"
#include "team_invitation_email/email_accounts.hpp"
#include "team_invitation_email/invitation_mail.hpp"
#include "team_invitation_email/smtp_attempt.hpp"
#include "util/json_equal.hpp"
#include "util/unicode.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::team_invitation_email {
namespace {

using json::Json;
using json::member;
using workspace_pilot::Connection;

constexpr const char* kChanged = "Workspace or invitation changed; reopen this operation";
constexpr const char* kDifferent = "Server returned a different invitation; no email was sent";
constexpr std::size_t kMaxRecipientBytes = 254;

// Only a JSON true counts; a missing member, 1 or "true" does not.
bool is_true(const Json* v) {
    return v && v->is_boolean() && v->get<bool>();
}

// The number must be stored as an integer, so 3.0 is refused as well as "3".
bool is_integer_three(const Json* v) {
    return v && v->is_number_integer() && v->get<std::int64_t>() == 3;
}

// Each host request carries the device session as it stands just before it.
Result<Json> send(const Connection& c, const std::string& path, const std::string& method,
                  const Json* body, const std::optional<std::string>& key) {
    QV_TRY_ASSIGN(auto token, workspace_pilot::require_device_session(c.credential_ref));
    return workspace_pilot::host_http_request(c.endpoint, path, method, token, body, key);
}

}  // namespace

Result<void> require_invitation_capability(const Connection& c) {
    // The saved connection is compared first, so the capabilities are not requested through a
    // connection that has since been replaced.
    QV_TRY(workspace_pilot::recheck_connection_unchanged(c));
    QV_TRY_ASSIGN(auto doc, workspace_pilot::fetch_connection_capabilities(c));
    if (!json::string_is(member(doc, "role"), "owner") || !is_true(member(doc, "emailInvitations")))
        return err("Owner access and an updated Team server are required");
    return {};
}

// Guards against mailing a link for another person, role, workspace or server. A mismatch gives
// the same error for every field, while an address that fails validation returns the validator's
// own error.
Result<void> check_invitation_reply(const Json& reply, const Json& request,
                                    const std::string& recipient, const std::string& workspace_id,
                                    const Connection& c) {
    const Json* invitation = member(reply, "invitation");
    const Json none;
    // A reply without an invitation is read as a JSON null, so the member checks below fail in the
    // ordinary way and no null pointer is followed.
    const Json& inv = invitation ? *invitation : none;
    if (recipient.size() > kMaxRecipientBytes || has_control_character(recipient) ||
        !json::string_is(member(reply, "to"), recipient) ||
        !json::json_equal(member(reply, "role"), member(request, "role")) ||
        !is_integer_three(member(inv, "version")) ||
        !json::string_is(member(inv, "kind"), "server-account") ||
        !json::string_is(member(inv, "workspaceId"), workspace_id))
        return err(kDifferent);
    const Json* endpoint = member(inv, "endpoint");
    QV_TRY_ASSIGN(auto offered,
                  workspace_pilot::validate_host_address(
                      endpoint && endpoint->is_string() ? endpoint->get_ref<const std::string&>()
                                                        : std::string()));
    QV_TRY_ASSIGN(auto ours, workspace_pilot::validate_host_address(c.endpoint));
    // Both addresses have been through the same validation, so it is the validated forms that are
    // compared, not the spelling each side used.
    if (offered != ours) return err(kDifferent);
    return {};
}

Result<Json> workspace_send_invitation(const InvitationEmailRequest& r) {
    QV_TRY_ASSIGN(auto saved, workspace_pilot::load_saved_connection(r.business_id));
    if (!saved) return err("Connect this business first");
    const Connection c = std::move(*saved);
    // The scope is held in a local until the function returns, so the requests and the delivery
    // below all run inside it.
    QV_TRY_ASSIGN(auto scope, workspace_pilot::require_connection_account_owner(c));

    // The page names the workspace and endpoint it was opened for. If the saved connection has
    // moved on since, the send stops here and does not go to the wrong server.
    if (r.workspace_id != c.workspace_id) return err(kChanged);
    QV_TRY_ASSIGN(auto expected, workspace_pilot::validate_host_address(r.expected_endpoint));
    QV_TRY_ASSIGN(auto endpoint, workspace_pilot::validate_host_address(c.endpoint));
    if (expected != endpoint || !workspace_pilot::is_safe_identifier(r.request_id) ||
        (r.replace_id && !workspace_pilot::is_safe_identifier(*r.replace_id)))
        return err(kChanged);
    // Refused before the host hears of an invitation that no mail could carry.
    QV_TRY_ASSIGN(auto origin, join_page_origin());

    QV_TRY(require_invitation_capability(c));
    QV_TRY_ASSIGN(auto account, resolve_sending_account(r.sender_id, r.business_id));
    auto python = backend::bundled_python_path();
    if (!python) return err("The bundled email runtime is missing; repair this installation");

    const std::string list_path = "/v1/workspaces/" + r.workspace_id + "/invitation-emails";
    const Json request = r.body ? *r.body : Json(nullptr);
    // With workspace "w1" and replace id "r9" the path ends in /w1/invitation-emails/r9; without a
    // replace id it ends at invitation-emails. The request id goes along as the key, which lets
    // the host recognise a repeat of the same operation.
    QV_TRY_ASSIGN(auto reply, send(c, list_path + (r.replace_id ? "/" + *r.replace_id : ""), "POST",
                                   &request, r.request_id));
    // A replayed request was handled before, so mailing now could send a second copy. The current
    // list is returned instead, and no receipt is written.
    if (is_true(member(reply, "replayed"))) return send(c, list_path, "GET", nullptr, std::nullopt);

    const Json* email = member(request, "email");
    if (!email || !email->is_string()) return err("Recipient missing");
    const std::string recipient =
        unicode::to_lower(unicode::trim_white_space(email->get_ref<const std::string&>()));
    QV_TRY(check_invitation_reply(reply, request, recipient, r.workspace_id, c));
    // The dereference relies on check_invitation_reply(), which has already required version 3
    // inside the invitation. The id is checked as an identifier because it becomes part of the
    // PATCH path.
    const Json* invitation_id = member(*member(reply, "invitation"), "invitationId");
    if (!invitation_id || !invitation_id->is_string() ||
        !workspace_pilot::is_safe_identifier(invitation_id->get_ref<const std::string&>()))
        return err("Invalid invitation receipt");

    const InvitationMail mail = compose_invitation_mail(reply, request, origin);
    // The script's input is the account's address, password, host and port, with the recipient,
    // subject and text added to the same object.
    Json input = std::move(account);
    input["to"] = recipient;
    input["subject"] = mail.subject;
    input["text"] = mail.text;

    // Asked again right before the mail goes out, because ownership or the host's support may have
    // changed since the first check.
    QV_TRY(require_invitation_capability(c));
    // A failure is kept in the variable and not returned, so that the host still gets a receipt.
    // Only a delivery that reports true becomes "sent"; an error and a false both become
    // "uncertain", since the mail may have left anyway.
    auto delivered = run_smtp_attempt(*python, input);
    QV_TRY(workspace_pilot::recheck_connection_unchanged(c));

    const Json receipt = {{"requestId", r.request_id},
                          {"state", delivered && *delivered ? "sent" : "uncertain"}};
    return send(c, list_path + "/" + invitation_id->get<std::string>(), "PATCH", &receipt,
                std::nullopt);
}

}  // namespace qv::team_invitation_email
