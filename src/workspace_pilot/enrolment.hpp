#pragma once
// Enrolling this computer at a host with a plain invitation, resumable: the
// device first asks for the capability document with the session token it
// proposed, so a device whose earlier enrolment got through (its answer
// lost, or a later step failed) is not enrolled a second time and the
// one-time code is not sent again.
#include <string>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

struct EnrolmentRequest {
    std::string endpoint;  // the checked host address
    std::string workspace_id;
    const json::Json* code = nullptr;  // the invitation's `code`, sent unchanged (null when none)
    std::string device_id;
    std::string device_name;  // sent as passed
    std::string session_token;
    // A customer import's identity proof, sent as `identityProof`.
    const json::Json* identity_proof = nullptr;
};

// A business joining a host: this member's user id on the host, from the
// capability document when the device is enrolled already, else from the
// enrolment answer ("Invitation resolved to another workspace", "User
// identity missing").
Result<std::string> enrol_for_join(const EnrolmentRequest& r);

// An invitation import: the capability document seen with the session token,
// after an enrolment when the device was not enrolled yet ("Invitation
// resolved to another workspace or device").
Result<json::Json> enrol_for_import(const EnrolmentRequest& r);

// The steps of enrol_for_import, for an import that answers a refused
// enrolment itself: the capability document for the proposed session token
// (the device is enrolled already when it answers), the enrolment request
// with the host's sentence unchanged, and after an enrolment its answer
// checked and the document fetched.
Result<json::Json> probe_enrolment(const EnrolmentRequest& r);
Result<json::Json> send_enrolment(const EnrolmentRequest& r);
Result<json::Json> confirm_enrolment(const EnrolmentRequest& r, const json::Json& answer);

}  // namespace qv::workspace_pilot
