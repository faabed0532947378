#include "workspace_pilot/import_connection.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/verified_account.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/connection.hpp"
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

// The checked host address, with the invitation's workspace id.
Result<PlainInvitation> checked_invitation(const ImportRequest& r) {
    // A customer import checks the invitation itself, the authority origin
    // and the host's proof here, and takes the host's origin as its address.
    // Until that path is built, customer imports are refused.
    if (r.customer()) return err(kCustomerInvitationRefused);
    if (is_customer_invitation(r.invitation)) return err(kCustomerInvitationRefused);
    return read_plain_invitation(r.invitation);
}

// A saved connection of the workspace at the same address: the import's
// answer while its session still works, none when it is to be replaced.
Result<std::optional<Json>> already_connected(const Connection& c) {
    auto session = require_device_session(c.credential_ref);
    if (!session) return std::optional<Json>();
    // A customer import proves the account again for this connection and
    // checks its admission here; a plain invitation cannot take one over.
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
                               const PlainJoin& join) {
    const EnrolmentRequest request{
        target.endpoint, target.workspace_id, json::member(r.invitation, "code"),
        join.device_id,  r.device_name,       join.session_token};
    QV_TRY_ASSIGN(auto doc, enrol_for_import(request));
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
    std::filesystem::create_directories(dir / "workspace-pilots", ec);
    if (ec) return err("Cannot save join progress");

    QV_TRY_ASSIGN(auto found,
                  find_workspace_connection(target.workspace_id, account, target.endpoint));
    std::optional<std::string> replaced;
    if (found) {
        if (found->same_address) {
            QV_TRY_ASSIGN(auto answer, already_connected(found->connection));
            if (answer) return std::move(*answer);
        }
        // Replaced under its own business: no second business is made.
        replaced = found->connection.business_id;
    }

    // A customer join keeps its invitation in the progress and its device id
    // in the credential store.
    QV_TRY_ASSIGN(auto join, open_or_start_plain_join(key, target.endpoint, target.workspace_id));
    QV_TRY_ASSIGN(auto doc, admitted_document(r, target, join));

    // Checked under the join's own session before any business is touched.
    Connection c;
    c.name = name;
    c.workspace_id = target.workspace_id;
    c.endpoint = target.endpoint;
    c.credential_ref = import_session_name(key);
    c.user_id = doc.at("userId").get<std::string>();
    c.device_id = join.device_id;
    c.is_host = false;
    // A customer connection takes the document's `customerBinding` here.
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
    finish_plain_join(key);
    return import_result(c);
}

}  // namespace qv::workspace_pilot
