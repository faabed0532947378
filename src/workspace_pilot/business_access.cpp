#include "workspace_pilot/business_access.hpp"

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "util/paths.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::workspace_pilot {
namespace {

// A saved connection is usable when it names the business and marks this
// computer as its host; an unreadable one is not.
bool connection_usable(const std::filesystem::path& pilots, const std::string& id) {
    auto file = read_ownership_file(pilots / (id + ".json"));
    if (!file || !*file) return false;
    const json::Json& c = **file;
    if (!c.is_object()) return false;
    auto business = c.find("businessId");
    auto host = c.find("isHost");
    return business != c.end() && business->is_string() && business->get<std::string>() == id &&
           host != c.end() && host->is_boolean() && host->get<bool>();
}

}  // namespace

Result<json::Json> parse_business_access_request(const std::vector<std::string>& ids) {
    if (ids.size() > 100) return err(kInvalidAccessRequest);
    for (const auto& id : ids)
        if (!valid_business_id(id)) return err(kInvalidAccessRequest);
    QV_TRY(accounts::require_verified_account());
    auto dir = paths::data_dir();
    if (!dir) return err("Home directory unavailable");
    json::Json list = json::Json::array();
    for (const auto& id : ids)
        list.push_back(
            {{"businessId", id}, {"allowed", connection_usable(*dir / "workspace-pilots", id)}});
    return json::Json{{"businesses", std::move(list)}};
}

bool business_access_allowed(const std::string& id) {
    auto r = parse_business_access_request({id});
    if (!r) return false;
    const auto& list = (*r)["businesses"];
    return !list.empty() && list[0]["allowed"].is_boolean() && list[0]["allowed"].get<bool>();
}

}  // namespace qv::workspace_pilot
