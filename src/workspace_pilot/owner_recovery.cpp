/*
 * Trades an owner invitation for a renewed one in two host requests with an identity proof between
 * them. The credential store holds a record of the exchange, written before the first request and
 * again once the renewed invitation has passed its checks. A record that already holds an
 * invitation is answered after a fresh check, without those requests. Server, address, workspace
 * and device are compared along the way, so an answer for another binding ends the recovery.
 */
#include "workspace_pilot/owner_recovery.hpp"

#include <nlohmann/json.hpp>

#include "util/json_equal.hpp"
#include "util/json_writer.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_authority.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_proof.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

using json::member;

// A renewed invitation must stay on the current one's server and address.
bool same_server_and_address(const json::Json& renewed, const json::Json& current) {
    return same_customer_binding(renewed, current) &&
           json::json_equal(member(renewed, "endpoint"), member(current, "endpoint"));
}

// The stored record, a fresh one when nothing can be read, or why a stored
// text cannot be used. Unlike the identity proof's pending record, a stored
// text that is not JSON is not started over: it may hold a renewed
// invitation that only this record knows.
Result<json::Json> read_record(const std::string& entry, const json::Json& invitation,
                               const std::string& device_id) {
    auto stored = require_device_session(entry);
    if (!stored) {
        QV_TRY_ASSIGN(auto attempt, new_random_token());
        return json::Json{{"attemptId", std::move(attempt)},
                          {"deviceId", device_id},
                          {"oldInvitationId", invitation["invitationId"]}};
    }
    // With exceptions turned off, the parser answers a discarded value for broken text, which
    // becomes the error below.
    json::Json record = json::Json::parse(*stored, nullptr, false);
    if (record.is_discarded()) return err("Invalid saved owner recovery");
    return record;
}

}  // namespace

Result<json::Json> recover_owner_invitation(const json::Json& invitation,
                                            const std::string& device_id,
                                            const std::string& credential_ref,
                                            const std::string& access_token) {
    QV_TRY(check_customer_invitation(invitation));
    QV_TRY(customer_authority_origin());
    QV_TRY(verify_customer_host(invitation));

    const std::string entry = credential_ref + kOwnerRecoverySuffix;
    QV_TRY_ASSIGN(auto record, read_record(entry, invitation, device_id));
    // Checked before the save, so a record made for another invitation or device is left as it was
    // and not written back.
    if (!json::json_equal(member(record, "oldInvitationId"), member(invitation, "invitationId")) ||
        !json::string_is(member(record, "deviceId"), device_id))
        return err("A different owner invitation recovery is pending");
    const auto save = [&] { return save_protected_credential(entry, json::write_compact(record)); };
    // The attempt id must be stored before the host hears of it: if the program stops after a
    // request, the next run reads the same id and sends it again. `save` captures `record` by
    // reference, so the later call also writes the renewed invitation.
    QV_TRY(save());

    // An `invitation` member that is not an object counts as an unfinished recovery and the
    // exchange goes on.
    if (const json::Json* saved = member(record, "invitation"); saved && saved->is_object()) {
        QV_TRY(check_customer_invitation(*saved));
        if (!same_server_and_address(*saved, invitation))
            return err("Saved owner recovery binding changed");
        return *saved;
    }

    const json::Json* endpoint = member(invitation, "endpoint");
    if (!endpoint || !endpoint->is_string()) return err("Invitation host missing");
    QV_TRY_ASSIGN(auto origin, customer_origin_of(endpoint->get_ref<const std::string&>()));

    const json::Json* attempt = member(record, "attemptId");
    // The same body serves both requests, and the second adds identityProof. In both, invitationId
    // names the old invitation; the renewed id goes into the proof.
    json::Json body = {{"attemptId", attempt ? *attempt : json::Json(nullptr)},
                       {"deviceId", device_id},
                       {"invitationId", invitation["invitationId"]}};
    QV_TRY_ASSIGN(auto challenge,
                  host_http_request(origin, "/v1/customer/owner-invitation-challenge", "POST",
                                    std::nullopt, &body, std::nullopt));
    const json::Json* renewed_id = member(challenge, "invitationId");
    if (!renewed_id || !is_lower_hex_digest(*renewed_id))
        return err("Invalid owner recovery challenge");
    // Checked before the access token is used: a challenge for another workspace or device ends
    // here, with no proof made.
    if (!json::json_equal(member(challenge, "workspaceId"), member(invitation, "workspaceId")) ||
        !json::string_is(member(challenge, "deviceId"), device_id))
        return err("Owner recovery challenge binding changed");

    QV_TRY_ASSIGN(
        auto identity,
        prove_customer_identity(invitation, device_id, credential_ref + kOwnerRecoveryProofSuffix,
                                access_token, renewed_id->get<std::string>()));
    body["identityProof"] = identity["identityProof"];
    QV_TRY_ASSIGN(auto renewed, host_http_request(origin, "/v1/customer/owner-invitation-renew",
                                                  "POST", std::nullopt, &body, std::nullopt));
    QV_TRY(check_customer_invitation(renewed));
    // The renewed invitation must carry the id the challenge named and the proof was made for. If
    // the challenge said A and the renewal says B, nothing is recorded.
    if (!same_server_and_address(renewed, invitation) ||
        !json::json_equal(member(renewed, "invitationId"), renewed_id))
        return err("Renewed owner invitation binding changed");

    record["invitation"] = renewed;
    // If this save fails, the caller gets the error and not the invitation; the stored record
    // still has the attempt id for another run.
    QV_TRY(save());
    return renewed;
}

}  // namespace qv::workspace_pilot
