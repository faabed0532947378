#include "workspace_pilot/import_connection.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/verified_account.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/customer_import.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/enrolment.hpp"
#include "workspace_pilot/invitation_import.hpp"
#include "workspace_pilot/join_progress.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

using json::Json;

struct ImportRequest {
    const Json& invitation;
    const std::string& device_name;
    const std::optional<std::string>& access_token;
    bool recover_owner;

    bool customer() const { return access_token.has_value(); }
};

Json import_result(const Connection& c) {
    return {{"businessId", c.business_id}, {"state", classify_connection_failure(c)}};
}

// The checked host address, with the invitation's workspace id. A customer
// import proves the invitation's host before it sends it anything else, and
// takes the host's origin as its address.
Result<PlainInvitation> checked_invitation(const ImportRequest& r) {
    if (r.customer()) {
        QV_TRY_ASSIGN(auto origin, check_customer_import(r.invitation));
        const Json* workspace = json::member(r.invitation, "workspaceId");
        if (!workspace || !workspace->is_string()) return err("Invitation workspace missing");
        return PlainInvitation{std::move(origin), workspace->get<std::string>()};
    }
    if (is_customer_invitation(r.invitation)) return err(kCustomerInvitationRefused);
    return read_plain_invitation(r.invitation);
}

// A saved connection of the workspace at the same address: the import's
// answer while its session still works, none when it is to be replaced.
Result<std::optional<Json>> already_connected(const ImportRequest& r, const Connection& c) {
    if (r.customer()) {
        QV_TRY_ASSIGN(auto admitted,
                      customer_connection_still_admitted(c, r.invitation, *r.access_token));
        if (!admitted) return std::optional<Json>();
        return std::optional<Json>(import_result(c));
    }
    auto session = require_device_session(c.credential_ref);
    if (!session) return std::optional<Json>();
    // A plain invitation cannot take a customer connection over.
    if (c.customer_binding)
        return err("This customer connection requires a signed account invitation");
    if (!fetch_capability_document(c, *session)) return std::optional<Json>();
    return std::optional<Json>(import_result(c));
}

// The capability document of the enrolled device, whose `userId` names this
// member. A customer import gets its working invitation first (owner
// recovery), proves the account before each enrolment pass, renews an
// expired owner invitation once, and checks the admission.
Result<Json> admitted_document(const ImportRequest& r, const PlainInvitation& target,
                               const std::string& key, const ImportJoin& join) {
    const EnrolmentRequest request{
        target.endpoint, target.workspace_id, json::member(r.invitation, "code"),
        join.device_id,  r.device_name,       join.session_token};
    Json doc;
    if (r.customer()) {
        QV_TRY_ASSIGN(auto enrolled, enrol_customer(request, r.invitation, import_session_name(key),
                                                    *r.access_token, r.recover_owner));
        doc = std::move(enrolled.capabilities);
    } else {
        QV_TRY_ASSIGN(doc, enrol_for_import(request));
    }
    const Json* user = json::member(doc, "userId");
    if (!user || !user->is_string()) return err("Host identity missing");
    QV_TRY(accounts::check_account_scope());
    return doc;
}

}  // namespace

Result<Json> import_invitation_connection(const Json& invitation, const std::string& device_name,
                                          const std::string& local_name,
                                          const std::optional<std::string>& access_token,
                                          bool recover_owner) {
    // Declared first, so the setup lock is released before the scope goes.
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    QV_TRY_ASSIGN(auto setup, pilot_setup_lock().lock());
    const ImportRequest r{invitation, device_name, access_token, recover_owner};

    QV_TRY_ASSIGN(auto target, checked_invitation(r));
    QV_TRY_ASSIGN(auto name, check_import_names(target.workspace_id, local_name, device_name));
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    // The key names a file and credential entries: refused before it names
    // anything.
    QV_TRY_ASSIGN(auto key, join_key(target.workspace_id, account));
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    std::error_code ec;
    std::filesystem::create_directories(dir / kPilotsFolder, ec);
    if (ec) return err("Cannot save join progress");

    QV_TRY_ASSIGN(auto found,
                  find_workspace_connection(target.workspace_id, account, target.endpoint));
    std::optional<std::string> replaced;
    if (found) {
        if (found->same_address) {
            QV_TRY_ASSIGN(auto answer, already_connected(r, found->connection));
            if (answer) return std::move(*answer);
        }
        // Replaced under its own business: no second business is made.
        replaced = found->connection.business_id;
    }

    // A customer join keeps its invitation in the progress and its device id
    // in the credential store.
    QV_TRY_ASSIGN(auto join,
                  r.customer()
                      ? open_or_start_customer_join(key, target.endpoint, invitation)
                      : open_or_start_plain_join(key, target.endpoint, target.workspace_id));
    QV_TRY_ASSIGN(auto doc, admitted_document(r, target, key, join));

    // Checked under the join's own session before any business is touched.
    Connection c;
    c.name = name;
    c.workspace_id = target.workspace_id;
    c.endpoint = target.endpoint;
    c.credential_ref = import_session_name(key);
    c.user_id = doc.at("userId").get<std::string>();
    c.device_id = join.device_id;
    c.is_host = false;
    // Admitted already, so the document carries the binding.
    if (const Json* binding = json::member(doc, "customerBinding"); r.customer() && binding)
        c.customer_binding.assign(*binding);
    c.local_account_id = account;
    QV_TRY(fetch_capability_document(c, join.session_token));

    QV_TRY_ASSIGN(auto marker, join_marker(join.progress));
    QV_TRY_ASSIGN(auto business, invited_business_id(marker, name, replaced));
    c.business_id = business;
    c.credential_ref = std::string(kSessionPrefix) + business;
    // The connection's own entry holds the token before the connection
    // names it.
    QV_TRY(save_protected_credential(c.credential_ref, join.session_token));
    QV_TRY(save_connection(business, c));
    if (r.customer())
        finish_customer_join(key);
    else
        finish_plain_join(key);
    return import_result(c);
}

}  // namespace qv::workspace_pilot
