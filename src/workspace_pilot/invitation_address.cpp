/*
 * Sets or clears `invitation_endpoint` in a hosting business's saved connection. The business must
 * be the host of the given workspace and the capability document must name this device's user as
 * owner, and only then is a new address probed with the same session token. The one save comes
 * last, so an earlier failure changes nothing on disk.
 */
#include "workspace_pilot/invitation_address.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_session.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {

Result<json::Json> set_invitation_address(const std::string& business_id,
                                          const std::string& workspace_id,
                                          const std::string& address) {
    // Taken before the load, so reading, checking and saving form one step for other holders of
    // this lock.
    QV_TRY_ASSIGN(auto setup, pilot_setup_lock().lock());
    QV_TRY_ASSIGN(auto saved, load_saved_connection(business_id));
    if (!saved) return err("Start the host first");
    Connection c = std::move(*saved);
    if (!c.is_host || c.workspace_id != workspace_id)
        return err("Select the hosting business before configuring its invitation address");
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(c));
    QV_TRY_ASSIGN(auto token, require_device_session(c.credential_ref));
    QV_TRY_ASSIGN(auto doc, fetch_capability_document(c, token));
    if (!doc.is_object() || !doc.contains("role") || doc["role"] != "owner")
        return err("Only the owner can configure the invitation address");

    const std::string_view trimmed = text::trim(address);
    if (trimmed.empty()) {
        c.invitation_endpoint.reset();
    } else {
        QV_TRY_ASSIGN(auto normalised, validate_host_address(trimmed));
        if (normalised.rfind("https://", 0) != 0)
            return err("A laptop invitation needs an HTTPS address");
        // The probe runs on a copy: the connection keeps its own `endpoint`, and only
        // `invitation_endpoint` changes.
        Connection through = c;
        through.endpoint = normalised;
        QV_TRY(fetch_capability_document(through, token));
        c.invitation_endpoint = std::move(normalised);
    }
    QV_TRY(save_connection(business_id, c));
    return classify_connection_failure(c);
}

}  // namespace qv::workspace_pilot
