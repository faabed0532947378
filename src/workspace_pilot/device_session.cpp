/*
 * Fetches a connection's capability document, renewing an expired device session on the way. The
 * session token is stored under the connection's reference and a renewal record beside it, holding
 * the identity, the refresh token, a ready flag and any pending pair. Each change to the record is
 * saved before the step that relies on it, so an interrupted renewal or registration can resume
 * with the same values. The renewal lock covers the path that may change either entry, while a
 * ready record lets the usual request go without it.
 */
#include "workspace_pilot/device_session.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "settings/credentials.hpp"
#include "util/json_encode.hpp"
#include "util/json_equal.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_proof.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

using json::Json;
using json::member;

// Strictly the JSON value true: an absent member, null, 1 or "true" all count as false.
bool is_true(const Json* v) {
    return v && v->is_boolean() && v->get<bool>();
}

// Matches the prefix alone, so "401: anything" starts a renewal, while a text with "401:" further
// in does not.
bool is_access_expired(const std::string& failure) {
    return failure.rfind("401:", 0) == 0;
}

// An absent member becomes JSON null, so a damaged record still gives a complete request body.
Json copy_or_null(const Json& record, const char* key) {
    const Json* v = member(record, key);
    return v ? *v : Json(nullptr);
}

std::string workspace_path(const Connection& c, const char* tail) {
    return "/v1/workspaces/" + c.workspace_id + tail;
}

std::string renewal_entry(const Connection& c) {
    return c.credential_ref + "-renewal";
}

// The renewal record of this connection's present identity; anything else
// stored there (another identity, unreadable text, a store failure) is none.
std::optional<Json> read_record(const Connection& c, const std::string& identity) {
    // The identity stored in the record must equal the present one, so a refresh token saved for
    // an earlier identity is not sent for this one.
    auto credential = open_protected_credential(renewal_entry(c));
    if (!credential) return std::nullopt;
    auto text = credential->store->read(settings::kCredentialService, credential->entry);
    if (!text || !*text) return std::nullopt;
    auto value = json::parse_json(**text);
    if (!value || !value->is_object() || !json::string_is(member(*value, "identity"), identity))
        return std::nullopt;
    return std::move(value).value();
}

Result<void> store_record(const Connection& c, const Json& record) {
    return save_protected_credential(renewal_entry(c), json::write_compact(record));
}

// The document must have version 1, this connection's workspace and user, enrollment set to true
// and "tasks" among its areas. The binding must then agree both ways: a connection saved without
// one refuses a host that reports one, and a saved binding must equal the reported one.
Result<void> check_document(const Connection& c, const Json& doc) {
    const Json* version = member(doc, "version");
    const Json* areas = member(doc, "areas");
    bool has_tasks = false;
    if (areas && areas->is_array())
        for (const auto& a : *areas)
            if (a.is_string() && a.get_ref<const std::string&>() == "tasks") has_tasks = true;
    const bool shaped = version && version->is_number_integer() &&
                        version->get<std::int64_t>() == 1 &&
                        json::string_is(member(doc, "workspaceId"), c.workspace_id) &&
                        json::string_is(member(doc, "userId"), c.user_id) &&
                        is_true(member(doc, "enrollment")) && has_tasks;
    if (!shaped) return err(kUnsupportedHost);
    const Json* binding = member(doc, "customerBinding");
    if (!c.customer_binding) {
        if (binding && !binding->is_null())
            return err("This saved connection requires verified customer account metadata");
    } else if (!json::json_equal(binding, &*c.customer_binding)) {
        return err("Customer server or account binding changed; verify a new invitation");
    }
    return {};
}

// Renews the session with the record's refresh token; the pending values are
// made and stored once, then sent unchanged on every attempt.
Result<Json> renew_session(const Connection& c, const std::string& identity, Json record) {
    // A pending session already in the record means an earlier renewal did not finish, so its
    // values are used again instead of new ones.
    const Json* pending = member(record, "pendingSession");
    if (!pending || !pending->is_string()) {
        QV_TRY_ASSIGN(auto session, new_random_token());
        QV_TRY_ASSIGN(auto refresh, new_random_token());
        record["pendingSession"] = session;
        record["pendingRefresh"] = refresh;
        // Stored before the request: if the answer is lost, the next attempt finds this pair and
        // repeats the same request.
        QV_TRY(store_record(c, record));
    }
    // No session token goes with this request, as the old one has expired; the refresh token in
    // the body takes its place.
    const Json body = {{"refreshToken", copy_or_null(record, "refreshToken")},
                       {"nextRefreshToken", copy_or_null(record, "pendingRefresh")},
                       {"sessionToken", copy_or_null(record, "pendingSession")}};
    QV_TRY_ASSIGN(auto answer, host_http_request(c.endpoint, workspace_path(c, "/session/renew"),
                                                 "POST", std::nullopt, &body, std::nullopt));
    if (!json::string_is(member(answer, "workspaceId"), c.workspace_id) ||
        !json::string_is(member(answer, "userId"), c.user_id) ||
        !json::string_is(member(answer, "deviceId"), c.device_id))
        return err("Renewal returned a different workspace or device");
    // Looked up again because the pointer taken at the top is null or stale when the pair was
    // created in this call.
    pending = member(record, "pendingSession");
    if (!pending || !pending->is_string()) return err("Renewal session missing");
    const std::string session = pending->get<std::string>();
    // The new session has to fetch a valid document before it replaces the saved one, so a failure
    // here leaves the old session and the pending pair in place.
    QV_TRY_ASSIGN(auto doc, fetch_capability_document(c, session));
    // Session first, record second. If the run stops between them, the saved session equals
    // pendingSession, which ensure_refresh_registered recognises and completes. In the other order
    // the pending session would be lost while the old one was still saved.
    QV_TRY(save_protected_credential(c.credential_ref, session));
    // The pending refresh token becomes the current one and the pending pair is dropped: refresh
    // R1 with pending S2 and R2 becomes refresh R2, ready.
    const Json renewed = {{"identity", identity},
                          {"refreshToken", copy_or_null(record, "pendingRefresh")},
                          {"ready", true}};
    QV_TRY(store_record(c, renewed));
    return doc;
}

// A host that offers renewal must hold this device's refresh token; the
// record is stored before the host is told, so a lost answer costs nothing.
Result<Json> ensure_refresh_registered(const Connection& c, const std::string& identity, Json doc) {
    // A host that does not offer renewal gets no record and no further request.
    if (!is_true(member(doc, "deviceRenewal"))) return doc;
    auto found = read_record(c, identity);
    Json record;
    if (found) {
        record = std::move(*found);
    } else {
        // Without a ready member the new record goes on to registration below; an unfinished one
        // found in the store does the same with its old token.
        QV_TRY_ASSIGN(auto refresh, new_random_token());
        record = {{"identity", identity}, {"refreshToken", refresh}};
    }
    QV_TRY_ASSIGN(auto token, require_device_session(c.credential_ref));
    // The last renewal installed its session but not its record.
    if (json::string_is(member(record, "pendingSession"), token)) {
        record = {{"identity", identity},
                  {"refreshToken", copy_or_null(record, "pendingRefresh")},
                  {"ready", true}};
        QV_TRY(store_record(c, record));
    }
    if (is_true(member(record, "ready"))) return doc;
    QV_TRY(store_record(c, record));
    QV_TRY_ASSIGN(auto current, require_device_session(c.credential_ref));
    const Json body = {{"refreshToken", copy_or_null(record, "refreshToken")}};
    QV_TRY(host_http_request(c.endpoint, workspace_path(c, "/session"), "POST", current, &body,
                             std::nullopt));
    // Set after the host has accepted the token. If this save fails, the stored record is still
    // not ready, and the next call registers the same refresh token again.
    record["ready"] = true;
    QV_TRY(store_record(c, record));
    return doc;
}

}  // namespace

// Needs the connection's account owner in scope for the whole call. A connection with a customer
// binding has its host proven before the session token is sent to it.
Result<Json> fetch_capability_document(const Connection& c, const std::string& session_token) {
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(c));
    if (c.customer_binding) {
        // Only objects are ever saved here; anything else cannot name a host.
        if (!c.customer_binding->is_object())
            return err("Customer server or account binding changed; verify a new invitation");
        // A copy, so the saved binding stays as it is for the comparison in check_document.
        // Endpoint and workspace are taken from the connection and override members of the same
        // name.
        Json target = *c.customer_binding;
        target["endpoint"] = c.endpoint;
        target["workspaceId"] = c.workspace_id;
        QV_TRY(verify_customer_host(target));
    }
    QV_TRY_ASSIGN(auto doc, host_http_request(c.endpoint, workspace_path(c, "/capabilities"), "GET",
                                              session_token, nullptr, std::nullopt));
    QV_TRY(check_document(c, doc));
    return doc;
}

Result<Json> fetch_connection_capabilities(const Connection& c) {
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(c));
    const std::string identity = connection_identity_text(c);

    // The usual case costs one request and no lock.
    auto record = read_record(c, identity);
    // A pending session rules out the short path, since that renewal still has to be completed
    // under the lock.
    if (record && is_true(member(*record, "ready")) && !record->contains("pendingSession")) {
        QV_TRY_ASSIGN(auto token, require_device_session(c.credential_ref));
        auto doc = fetch_capability_document(c, token);
        // Success and failures other than 401 are final here; an expired session falls through to
        // the locked path.
        if (doc || !is_access_expired(doc.error())) return doc;
    }

    // Session and record are read again under the lock, because another caller may have renewed
    // them meanwhile. The request is then tried with the saved session first, which avoids a
    // second renewal.
    QV_TRY_ASSIGN(auto held, connection_renewal_lock().lock());
    QV_TRY_ASSIGN(auto token, require_device_session(c.credential_ref));
    record = read_record(c, identity);
    auto doc = fetch_capability_document(c, token);
    if (!doc) {
        // Without a record there is no refresh token to renew with, so the 401 goes back to the
        // caller.
        if (!is_access_expired(doc.error()) || !record) return doc;
        doc = renew_session(c, identity, std::move(*record));
        if (!doc) return doc;
    }
    // Also runs after a renewal; the record is ready by then, so no registration is sent.
    return ensure_refresh_registered(c, identity, std::move(doc).value());
}

// Runs the full fetch, renewal included, and also reports success. Failures become members of the
// answer instead of an error result, so the caller gets an object in both cases.
Json classify_connection_failure(const Connection& c) {
    Json answer = {{"connection", json::to_json_value(c)}};
    auto doc = fetch_connection_capabilities(c);
    if (doc) {
        answer["status"] = "connected";
        answer["capabilities"] = std::move(doc).value();
    } else {
        answer["status"] = std::string(failure_class(doc.error()));
        answer["error"] = doc.error();
    }
    return answer;
}

}  // namespace qv::workspace_pilot
