/*
 * Carries one page operation to the host in a fixed order: saved connection and its owner,
 * workspace, optional binding text, then the resource's own checks, the session token and the
 * request. The connection is compared again just before sending and once more before the answer is
 * used, since the capability fetch and the request both take time. A POST on invitations does not
 * return the raw answer but an object that invitation_object builds from it and the capability
 * document.
 */
#include "workspace_pilot/workspace_request.hpp"

#include <nlohmann/json.hpp>

#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_invitation.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"
#include "workspace_pilot/resource_rules.hpp"

namespace qv::workspace_pilot {
namespace {

using json::Json;

constexpr const char* kUnsupported = "Unsupported host operation";

using json::member_or_null;

bool is_method(const std::string& m) {
    return m == "GET" || m == "POST" || m == "PATCH" || m == "DELETE";
}

// Without a customerBinding in the capability document the result is the plain four-field form;
// with one it is the version 2 customer form, which takes four more fields from the binding.
Result<Json> invitation_object(const Connection& c, const PilotRequest& r, const Json& doc,
                               const Json& answer) {
    const std::string endpoint = c.invitation_endpoint.value_or(c.endpoint);
    const Json binding = member_or_null(doc, "customerBinding");
    if (binding.is_null())
        return Json{{"code", member_or_null(answer, "code")},
                    {"endpoint", endpoint},
                    {"expiresAt", member_or_null(answer, "expiresAt")},
                    {"workspaceId", r.workspace_id}};
    Json invitation = {{"version", 2},
                       {"kind", "customer-account"},
                       {"authorityId", kCustomerAuthorityId},
                       {"endpoint", endpoint},
                       {"workspaceId", r.workspace_id},
                       {"code", member_or_null(answer, "code")},
                       {"invitationId", member_or_null(answer, "invitationId")}};
    for (const char* key : {"activationId", "serverFingerprint", "serverEpoch", "testMode"})
        invitation[key] = member_or_null(binding, key);
    // The invitation exists on the host already; only a sound one is handed out.
    QV_TRY(check_customer_invitation(invitation));
    return invitation;
}

}  // namespace

Result<Json> pilot_request(const PilotRequest& r) {
    QV_TRY_ASSIGN(auto saved, load_saved_connection(r.business_id));
    if (!saved) return err("Connect this business to a test host first");
    const Connection c = std::move(*saved);
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(c));
    if (r.workspace_id != c.workspace_id) return err("Workspace changed; reopen this operation");
    // The page may pass the connection text it started from; a difference means the connection was
    // edited since then, even if the workspace id is still the same.
    if (r.expected_binding) {
        std::string binding;
        try {
            binding = compact_connection_text(c);
        } catch (const std::exception&) {
            return err("Cannot capture connection");
        }
        if (binding != *r.expected_binding)
            return err("Business connection changed; reopen this operation");
    }

    const std::string base = "/v1/workspaces/" + c.workspace_id + "/";
    const Json* body = r.body ? &*r.body : nullptr;
    std::string path;
    Json doc;
    if (r.resource == "capabilities") {
        if (r.method != "GET" || r.record_id || body)
            return err("Unsupported capabilities operation");
        QV_TRY_ASSIGN(auto live, fetch_connection_capabilities(c));
        QV_TRY(recheck_connection_unchanged(c));
        return live;
    }
    // Decided here by method and record id, without resource_allows, so no capability document is
    // fetched and `doc` stays null.
    if (r.resource == "business-lifecycle") {
        if (r.record_id || (r.method != "GET" && r.method != "DELETE"))
            return err("Unsupported business lifecycle operation");
        path = base + "business-lifecycle";
    } else {
        // Nothing from the page enters the path unchecked.
        if (!is_pilot_resource(r.resource) || !is_method(r.method) ||
            (r.record_id && !is_safe_identifier(*r.record_id)))
            return err(kUnsupported);
        // The cheap checks above come first, so a refused name, method or id costs no request.
        // They also meet what resource_allows requires of its method and record id.
        QV_TRY_ASSIGN(auto live, fetch_connection_capabilities(c));
        doc = std::move(live);
        QV_TRY(resource_allows(r.resource, r.method, r.record_id, body, doc));
        // For workspace w1, invitations with record id i1 gives /v1/workspaces/w1/invitations/i1;
        // without an id the path ends at the resource.
        path = base + r.resource + (r.record_id ? "/" + *r.record_id : "");
    }
    QV_TRY_ASSIGN(auto token, require_device_session(c.credential_ref));
    QV_TRY(recheck_connection_unchanged(c));
    QV_TRY_ASSIGN(auto answer,
                  host_http_request(c.endpoint, path, r.method, token, body, r.request_id));
    QV_TRY(recheck_connection_unchanged(c));
    if (r.resource == "invitations" && r.method == "POST")
        return invitation_object(c, r, doc, answer);
    return answer;
}

}  // namespace qv::workspace_pilot
