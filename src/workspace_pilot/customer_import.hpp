#pragma once
// The customer-account side of an invitation import: the invitation, the
// authority and the host proven before anything else is sent to the host;
// the already-connected test of a saved customer connection; and the
// enrolment with an identity proof, which may first renew a lost owner
// invitation and renews it once more when the host calls the invitation
// expired.
//
// import_customer_in_account_scope is the body of workspace_customer_import.
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/enrolment.hpp"

namespace qv::workspace_pilot {

inline constexpr const char* kCustomerInvitationExpired = "CUSTOMER_INVITATION_EXPIRED";

// The checked host address of a customer invitation (the host's origin),
// after the invitation check, the authority origin and the host proof.
Result<std::string> check_customer_import(const json::Json& invitation);

// A saved connection of the workspace at the same address: true when it
// still works and its host admits the signed-in account on this invitation
// (the import answers with it), false when it is the one to replace. Its
// identity proof is kept under credentialRef + "-repeat-" + invitationId
// only while the test runs.
Result<bool> customer_connection_still_admitted(const Connection& c, const json::Json& invitation,
                                                const std::string& access_token);

struct CustomerEnrolment {
    json::Json capabilities;  // checked for admission
    json::Json invitation;    // the working invitation, renewed or not
};

// Enrols the join's device (`request` without code or proof) with the
// invitation, or with its renewal when `recover_owner`; a host answering
// "401: Invitation is invalid or expired" gets one more pass with an owner
// invitation renewed afresh, else CUSTOMER_INVITATION_EXPIRED. The session
// name keeps the join's identity proof and owner recovery.
Result<CustomerEnrolment> enrol_customer(EnrolmentRequest request, const json::Json& invitation,
                                         const std::string& session_name,
                                         const std::string& access_token, bool recover_owner);

// Enters a verified-account scope with no expected account (its sentence
// answers without importing), then imports the customer invitation with the
// access token; the previous scope is restored.
Result<json::Json> import_customer_in_account_scope(const json::Json& invitation,
                                                    const std::string& device_name,
                                                    const std::string& local_name,
                                                    const std::string& access_token,
                                                    bool recover_owner);

}  // namespace qv::workspace_pilot
