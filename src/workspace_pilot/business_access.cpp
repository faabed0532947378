/*
 * Answers which businesses may be served, by testing each one's saved connection while a verified
 * account scope is held. The account is checked again after each lookup and once more at the end,
 * so an answer is returned only if those checks pass. Both the single-id query and the check
 * installed in the settings module go through the same function.
 */
#include "workspace_pilot/business_access.hpp"

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "settings/credential_server.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_writer.hpp"
#include "workspace_pilot/connection.hpp"

namespace qv::workspace_pilot {
namespace {

// Any fault of the connection (unreadable, invalid, disconnected, another
// owner) makes the business not allowed; its sentence is dropped.
bool business_allowed(const std::string& id) {
    auto connection = load_saved_connection(id);
    if (!connection) return false;
    // Only whether the capture succeeds matters; its value is discarded.
    return static_cast<bool>(capture_connection(*connection));
}

}  // namespace

Result<json::Json> parse_business_access_request(const std::vector<std::string>& ids) {
    if (ids.size() > 100) return err(kInvalidAccessRequest);
    // The whole list is validated before the account is touched, so one bad id refuses the entire
    // request.
    for (const auto& id : ids)
        if (!settings::valid_business_id(id)) return err(kInvalidAccessRequest);
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    json::Json list = json::Json::array();
    for (const auto& id : ids) {
        const bool allowed = business_allowed(id);
        // Runs before the result is recorded; a failure here drops the list built so far instead
        // of returning part of it.
        QV_TRY(accounts::check_account_scope());
        list.push_back({{"businessId", id}, {"allowed", allowed}});
    }
    QV_TRY(accounts::require_verified_account());
    return json::Json{{"businesses", std::move(list)}};
}

bool business_access_allowed(const std::string& id) {
    auto r = parse_business_access_request({id});
    if (!r) return false;
    const auto& list = (*r)["businesses"];
    // The type is tested before get, which would throw on a non-boolean, so an unexpected shape
    // means not allowed.
    return !list.empty() && list[0]["allowed"].is_boolean() && list[0]["allowed"].get<bool>();
}

void install_business_access_check() {
    settings::set_business_access_check(
        [](const std::vector<std::string>& ids) -> Result<std::string> {
            QV_TRY_ASSIGN(auto answer, parse_business_access_request(ids));
            return json::write_compact(answer);
        });
}

}  // namespace qv::workspace_pilot
