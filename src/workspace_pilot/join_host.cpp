#include "workspace_pilot/join_host.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/verified_account.hpp"
#include "util/json_equal.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/enrolment.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/invitation_import.hpp"
#include "workspace_pilot/join_progress.hpp"
#include "workspace_pilot/pilot_locks.hpp"

namespace qv::workspace_pilot {

Result<json::Json> join_workspace_host(const std::string& business_id, const json::Json& invitation,
                                       const std::string& device_name) {
    // Declared first, so the setup lock is released before the scope goes.
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    QV_TRY_ASSIGN(auto setup, pilot_setup_lock().lock());

    QV_TRY_ASSIGN(auto name, read_businesses(business_id));
    // Refused before any file or credential is touched.
    if (is_customer_invitation(invitation)) return err(kCustomerInvitationRefused);
    QV_TRY_ASSIGN(auto saved, load_connection_unless_disconnected(business_id));
    if (saved) return err(kAlreadyConnected);
    QV_TRY_ASSIGN(auto target, read_plain_invitation(invitation));
    if (!is_safe_identifier(target.workspace_id)) return err("Invalid invitation workspace");

    QV_TRY_ASSIGN(auto join,
                  open_or_start_business_join(business_id, target.endpoint, target.workspace_id));
    // Checked before the enrolment: a device id that cannot be saved would
    // spend the one-time code on a device no connection can name.
    auto device = join.progress.find("deviceId");
    if (device == join.progress.end() || !device->is_string())
        return err("Device identity missing");

    const json::Json* code = json::member(invitation, "code");
    EnrolmentRequest request{target.endpoint, target.workspace_id, code, device->get<std::string>(),
                             device_name,     join.session_token};
    QV_TRY_ASSIGN(auto user, enrol_for_join(request));
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());

    Connection c;
    c.business_id = business_id;
    c.name = std::move(name);
    c.workspace_id = target.workspace_id;
    c.endpoint = target.endpoint;
    c.credential_ref = std::string(kSessionPrefix) + business_id;
    c.user_id = std::move(user);
    c.device_id = request.device_id;
    c.is_host = false;
    c.local_account_id = std::move(account);
    // Nothing is saved until the host accepts the session; a failure keeps
    // the progress and the token for the next attempt.
    QV_TRY(fetch_capability_document(c, join.session_token));
    QV_TRY(save_connection(business_id, c));
    if (auto progress = business_join_progress_path(business_id)) {
        std::error_code ec;
        std::filesystem::remove(*progress, ec);
    }
    return classify_connection_failure(c);
}

}  // namespace qv::workspace_pilot
