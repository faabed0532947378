/*
 * Turns a customer invitation into an enrolled device, and tests whether a saved connection
 * already serves that invitation. check_customer_import should run first, because the later
 * functions read invitation members without repeating its shape checks. Enrolment gets an identity
 * proof from the authority, gives the code and proof to the host, then compares the host's
 * capability document with both the invitation and the proven account. Progress is kept in
 * protected credentials named after the session, or after the saved connection's reference.
 */
#include "workspace_pilot/customer_import.hpp"

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "util/json_equal.hpp"
#include "util/json_writer.hpp"
#include "workspace_pilot/customer_authority.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_proof.hpp"
#include "workspace_pilot/import_connection.hpp"
#include "workspace_pilot/owner_recovery.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

using json::member;

// The host's sentence for a spent or expired invitation code.
constexpr std::string_view kExpiredByHost = "401: Invitation is invalid or expired";

// A missing or non-string id gives an empty string, so the reference built from it simply ends in
// "-repeat-".
std::string invitation_id_text(const json::Json& invitation) {
    const json::Json* id = member(invitation, "invitationId");
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Separates "replace this connection" from "stop here": a missing session or a failed capability
// fetch gives false, while a failed identity proof or an admission mismatch is returned as an
// error. The session is looked up first, so a connection without one costs no authority request.
Result<bool> admitted(const Connection& c, const json::Json& invitation,
                      const std::string& access_token, const std::string& proof_ref) {
    auto session = require_device_session(c.credential_ref);
    if (!session) return false;
    QV_TRY_ASSIGN(auto identity, prove_customer_identity(invitation, c.device_id, proof_ref,
                                                         access_token, std::nullopt));
    auto doc = fetch_capability_document(c, *session);
    if (!doc) return false;
    QV_TRY(check_customer_admission(*doc, invitation, identity));
    return true;
}

// A fresh recovery of the invitation passed to the import, replacing one
// whose renewed invitation the host no longer takes.
Result<void> reset_owner_recovery(const json::Json& invitation, const std::string& device_id,
                                  const std::string& session_name) {
    // The new attemptId marks this as a different recovery from the one stored under the same
    // name. oldInvitationId refers to the invitation given to the import, not to its renewal.
    QV_TRY_ASSIGN(auto attempt, new_random_token());
    const json::Json* old_id = member(invitation, "invitationId");
    const json::Json record = {{"attemptId", std::move(attempt)},
                               {"deviceId", device_id},
                               {"oldInvitationId", old_id ? *old_id : json::Json(nullptr)}};
    return save_protected_credential(session_name + kOwnerRecoverySuffix,
                                     json::write_compact(record));
}

}  // namespace

Result<std::string> check_customer_import(const json::Json& invitation) {
    // The local shape check and the authority setting come before the host proof, so a malformed
    // invitation or a missing setting stops the import before the host is involved.
    QV_TRY(check_customer_invitation(invitation));
    QV_TRY(customer_authority_origin());
    QV_TRY(verify_customer_host(invitation));
    const json::Json* endpoint = member(invitation, "endpoint");
    if (!endpoint || !endpoint->is_string()) return err("Invitation host missing");
    return customer_origin_of(endpoint->get_ref<const std::string&>());
}

Result<bool> customer_connection_still_admitted(const Connection& c, const json::Json& invitation,
                                                const std::string& access_token) {
    // With reference "abc" and invitation id "12ef" this is "abc-repeat-12ef", which keeps the
    // test's attempt apart from the one stored under the connection's own reference.
    const std::string proof_ref = c.credential_ref + "-repeat-" + invitation_id_text(invitation);
    // Held rather than returned at once, so the temporary record is removed after true, false and
    // an error alike.
    auto answer = admitted(c, invitation, access_token, proof_ref);
    // Each repeated import would leave one more record behind otherwise.
    if (auto entry = open_protected_credential(proof_ref + "-customer-identity"))
        (void)remove_temporary_customer_credential(*entry);
    return answer;
}

Result<CustomerEnrolment> enrol_customer(EnrolmentRequest request, const json::Json& invitation,
                                         const std::string& session_name,
                                         const std::string& access_token, bool recover_owner) {
    json::Json working = invitation;
    if (recover_owner) {
        QV_TRY_ASSIGN(working, recover_owner_invitation(invitation, request.device_id, session_name,
                                                        access_token));
    }
    // At most two passes: the second is reached only through the continue below, and there
    // first_pass is false, so another expired answer ends the loop.
    for (bool first_pass = true;; first_pass = false) {
        QV_TRY_ASSIGN(auto identity,
                      prove_customer_identity(working, request.device_id, session_name,
                                              access_token, std::nullopt));
        // Filled again on each pass, since a renewal replaces the working invitation and the proof
        // belongs to that invitation.
        request.code = member(working, "code");
        request.identity_proof = member(identity, "identityProof");
        auto doc = probe_enrolment(request);
        // A document from the probe skips sending and confirming the enrolment, but still has to
        // pass the admission check below.
        if (!doc) {
            auto answer = send_enrolment(request);
            if (!answer) {
                if (answer.error() != kExpiredByHost) return std::move(answer).take_error();
                if (!first_pass || !recover_owner) return err(kCustomerInvitationExpired);
                // The stored recovery must be replaced before asking again. The second renewal
                // also starts from the original invitation, not from the working one the host has
                // just refused.
                QV_TRY(reset_owner_recovery(invitation, request.device_id, session_name));
                QV_TRY_ASSIGN(working, recover_owner_invitation(invitation, request.device_id,
                                                                session_name, access_token));
                continue;
            }
            doc = confirm_enrolment(request, *answer);
            if (!doc) return std::move(doc).take_error();
        }
        // Compared with the working invitation, because that is the one whose code was sent; the
        // caller gets the same one back.
        QV_TRY(check_customer_admission(*doc, working, identity));
        return CustomerEnrolment{std::move(doc).value(), std::move(working)};
    }
}

Result<json::Json> import_customer_in_account_scope(const json::Json& invitation,
                                                    const std::string& device_name,
                                                    const std::string& local_name,
                                                    const std::string& access_token,
                                                    bool recover_owner) {
    // The scope object has to live until the import returns, as its destruction ends the
    // verified-account scope.
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    return import_invitation_connection(invitation, device_name, local_name, access_token,
                                        recover_owner);
}

}  // namespace qv::workspace_pilot
