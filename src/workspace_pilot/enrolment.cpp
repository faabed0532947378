/*
 * Turns an EnrolmentRequest into a member's user id or a capability document, with each request
 * going through host_http_request. Both entry points probe with the proposed session token first
 * and send the invitation only when the probe gives them nothing they can use. Nothing is stored
 * here, so a retry is recognised only when the caller passes the same session token again.
 */
#include "workspace_pilot/enrolment.hpp"

#include <nlohmann/json.hpp>

#include "util/json_equal.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::workspace_pilot {
namespace {

// False for an answer that is not an object, so the id checks also reject an array or a bare
// string from the host.
bool member_is(const json::Json& answer, const char* key, const std::string& expected) {
    return answer.is_object() && json::string_is(json::member(answer, key), expected);
}

}  // namespace

Result<json::Json> probe_enrolment(const EnrolmentRequest& r) {
    return host_http_request(r.endpoint, "/v1/workspaces/" + r.workspace_id + "/capabilities",
                             "GET", r.session_token, nullptr, std::nullopt);
}

Result<json::Json> send_enrolment(const EnrolmentRequest& r) {
    // A missing code is sent as an explicit null, while a missing identity proof leaves its key
    // out altogether.
    json::Json body = {{"code", r.code ? *r.code : json::Json(nullptr)},
                       {"deviceId", r.device_id},
                       {"deviceName", r.device_name},
                       {"sessionToken", r.session_token}};
    if (r.identity_proof) body["identityProof"] = *r.identity_proof;
    return host_http_request(r.endpoint, "/v1/enroll", "POST", std::nullopt, &body, std::nullopt);
}

Result<json::Json> confirm_enrolment(const EnrolmentRequest& r, const json::Json& answer) {
    if (!member_is(answer, "workspaceId", r.workspace_id) ||
        !member_is(answer, "deviceId", r.device_id))
        return err("Invitation resolved to another workspace or device");
    return probe_enrolment(r);
}

Result<std::string> enrol_for_join(const EnrolmentRequest& r) {
    // Any probe failure, even an unreachable host, is dropped and leads on to the enrolment, whose
    // own error is then what the caller sees.
    if (auto doc = probe_enrolment(r); doc && doc->is_object()) {
        auto user = doc->find("userId");
        if (user != doc->end() && user->is_string()) return user->get<std::string>();
    }
    QV_TRY_ASSIGN(auto answer, send_enrolment(r));
    if (!member_is(answer, "workspaceId", r.workspace_id))
        return err("Invitation resolved to another workspace");
    auto user = answer.find("userId");
    if (user == answer.end() || !user->is_string()) return err("User identity missing");
    return user->get<std::string>();
}

Result<json::Json> enrol_for_import(const EnrolmentRequest& r) {
    if (auto doc = probe_enrolment(r)) return std::move(doc).value();
    QV_TRY_ASSIGN(auto answer, send_enrolment(r));
    return confirm_enrolment(r, answer);
}

}  // namespace qv::workspace_pilot
