/*
 * Runs the check as one straight sequence: confirm the saved connection and its owner, invite and
 * enrol a throwaway device, pass one task between the two sessions, then remove both. Check
 * carries the endpoint, base path and owner token through the steps, and round_trip hands the task
 * back through an out parameter so that cleanup can delete it even when a later step failed. Once
 * the device is enrolled under the right person, cleanup runs before the outcome is judged, so a
 * failed step still leads to the removals.
 */
#include "workspace_pilot/two_client_check.hpp"

#include <nlohmann/json.hpp>

#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

using json::Json;

using json::member_or_null;

// With `completed` false the id alone is enough; with it true the same entry must also be done.
// Entries without a string id are passed over, and a listing that is no array counts as not
// holding the task.
bool lists_task(const Json& listing, const std::string& id, bool completed) {
    if (!listing.is_array()) return false;
    for (const auto& task : listing) {
        const Json& tid = member_or_null(task, "id");
        if (!tid.is_string() || tid.get<std::string>() != id) continue;
        if (!completed) return true;
        // Only the integer 1 counts: true and 1.0 do not.
        const Json& done = member_or_null(task, "done");
        if ((done.is_number_integer() || done.is_number_unsigned()) && done.get<std::int64_t>() == 1)
            return true;
    }
    return false;
}

struct Check {
    // A reference: the Connection must outlive this object, as the local one in
    // run_two_client_check does.
    const Connection& c;
    std::string base;  // "/v1/workspaces/<id>"
    std::string owner;

    Result<Json> send(const std::string& method, const std::string& path,
                      const std::optional<std::string>& token, const Json* body,
                      const std::optional<std::string>& key) const {
        return host_http_request(c.endpoint, path, method, token, body, key);
    }
};

// The shared task round trip; `task` keeps what the host created, for the
// cleanup. The outcome is the passed message or the failing step's sentence.
std::string round_trip(const Check& k, const std::string& second, const std::string& key,
                       std::optional<Json>& task) {
    const std::string tasks = k.base + "/tasks";
    const Json create = {{"title", "Disposable two-client connection check"}};
    auto made = k.send("POST", tasks, second, &create, key);
    if (!made) return made.error();
    // Handed over before the id is looked at, so cleanup knows that the host made a task even when
    // the next check fails.
    task = std::move(*made);
    const Json& id = member_or_null(*task, "id");
    if (!id.is_string()) return "Test task identity missing";
    const std::string task_id = id.get<std::string>();

    auto seen = k.send("GET", tasks, k.owner, nullptr, std::nullopt);
    if (!seen) return seen.error();
    if (!lists_task(*seen, task_id, false)) return "The first client did not see the second client's task";

    const Json complete = {{"done", true}, {"version", member_or_null(*task, "version")}};
    // One random key gives three request keys: K for the creation, K-edit here and K-cleanup for
    // the deletion, so the writes can be told apart.
    auto edited = k.send("PATCH", tasks + "/" + task_id, k.owner, &complete, key + "-edit");
    if (!edited) return edited.error();
    // The edited task replaces the created one, so cleanup sends the version from after the edit.
    // If the edit fails, the version from the creation stays.
    task = std::move(*edited);

    auto again = k.send("GET", tasks, second, nullptr, std::nullopt);
    if (!again) return again.error();
    if (!lists_task(*again, task_id, true)) return "The second client did not see the completed task";
    return kTwoClientPassed;
}

// The temporary device; both removals are tried, and either failing is
// reported instead of the outcome.
bool cleanup(const Check& k, const std::string& device, const std::string& key,
             const std::optional<Json>& task) {
    // Without a task there is nothing to delete on that side, and the device removal alone decides
    // the result.
    bool ok = true;
    if (task) {
        const Json& id = member_or_null(*task, "id");
        const Json body = {{"version", member_or_null(*task, "version")}};
        ok = bool(k.send("DELETE", k.base + "/tasks/" + (id.is_string() ? id.get<std::string>() : ""),
                         k.owner, &body, key + "-cleanup"));
    }
    if (!k.send("DELETE", k.base + "/devices/" + device, k.owner, nullptr, std::nullopt)) ok = false;
    return ok;
}

// An invitation that enrolled nobody would stay usable: revoke it.
void revoke_invitation(const Check& k, const Json& invitation) {
    const Json& id = member_or_null(invitation, "invitationId");
    // The id comes from the host's answer and becomes part of a path, so one that fails the
    // identifier rule is not sent.
    if (!id.is_string() || !is_safe_identifier(id.get<std::string>())) return;
    (void)k.send("DELETE", k.base + "/invitations/" + id.get<std::string>(), k.owner, nullptr,
                 std::nullopt);
}

}  // namespace

Result<Json> run_two_client_check(const std::string& business_id, const std::string& workspace_id) {
    QV_TRY_ASSIGN(auto saved, load_saved_connection(business_id));
    if (!saved) return err("Start the test host first");
    const Connection c = std::move(*saved);
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(c));
    if (workspace_id != c.workspace_id) return err("Workspace changed; reopen this test");
    QV_TRY_ASSIGN(auto owner, require_device_session(c.credential_ref));
    const Check k{c, "/v1/workspaces/" + c.workspace_id, owner};

    QV_TRY_ASSIGN(auto doc, fetch_capability_document(c, owner));
    const Json& role = member_or_null(doc, "role");
    if (!role.is_string() || role.get<std::string>() != "owner")
        return err("Only the owner can run the two-client check");

    const Json ask = {{"kind", "device"}, {"role", "member"}, {"name", "Temporary second client"}};
    QV_TRY_ASSIGN(auto invitation, k.send("POST", k.base + "/invitations", owner, &ask, std::nullopt));

    // A failure is passed down the chain: if `second` fails, `device` and `key` take over its
    // error, so testing `key` covers the three and reports the first failure.
    auto second = new_random_token();
    auto device = second ? new_random_token() : second;
    auto key = device ? new_random_token() : device;
    if (!key) {
        revoke_invitation(k, invitation);
        return err(key.error());
    }
    // This side picks the session token and device id itself, so it can name the device for
    // removal even when the enrolment answer is lost.
    const Json enrol = {{"code", member_or_null(invitation, "code")},
                        {"sessionToken", *second},
                        {"deviceId", *device},
                        {"deviceName", "Temporary two-client check"}};
    auto enrolled = k.send("POST", "/v1/enroll", std::nullopt, &enrol, std::nullopt);
    if (!enrolled) {
        // The host may have enrolled the device and lost only its answer.
        revoke_invitation(k, invitation);
        (void)k.send("DELETE", k.base + "/devices/" + *device, owner, nullptr, std::nullopt);
        return err(enrolled.error());
    }
    const Json& user = member_or_null(*enrolled, "userId");
    if (!user.is_string() || user.get<std::string>() != c.user_id) {
        // Whoever it turned out to be, the device must not keep its access.
        (void)k.send("DELETE", k.base + "/devices/" + *device, owner, nullptr, std::nullopt);
        return err("Second client did not retain the same person identity");
    }

    std::optional<Json> task;
    const std::string outcome = round_trip(k, *second, *key, task);
    if (!cleanup(k, *device, *key, task)) return err(kCheckCleanupNeedsAttention);
    // Compared as text: round_trip reports success by returning exactly this sentence.
    if (outcome != kTwoClientPassed) return err(outcome);
    return Json{{"message", outcome}};
}

}  // namespace qv::workspace_pilot
