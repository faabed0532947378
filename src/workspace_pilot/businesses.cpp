/*
 * Looks businesses up in the backend's JSON list and keeps the Personal business out of the pilot.
 * read_businesses checks the id, runs the backend and scans the reply's data array, while
 * find_shared_workspace_business scans a list its caller already holds. Both apply is_personal,
 * and both step over entries that are not objects.
 */
#include "workspace_pilot/businesses.hpp"

#include <nlohmann/json.hpp>

#include "backend/runner.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_equal.hpp"

namespace qv::workspace_pilot {
namespace {

// Only the JSON value true marks the Personal business.
bool is_personal(const json::Json& entry) {
    auto it = entry.find("isPersonal");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<std::string> read_businesses(const std::string& business_id) {
    if (!settings::valid_business_id(business_id)) return err("Invalid business");
    QV_TRY_ASSIGN(auto text, backend::run_node_api({"crm-businesses-list"}));
    // With exceptions off, malformed text gives a discarded value, which the next line turns into
    // an error.
    json::Json reply = json::Json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return err("Cannot read businesses");
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) return err("Cannot read businesses");
    for (const auto& entry : *data) {
        if (!entry.is_object() || !json::string_is(json::member(entry, "id"), business_id)) continue;
        if (is_personal(entry)) return err("Personal stays local; select a business");
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) return name->get<std::string>();
        return std::string("Business");
    }
    return err("Business is unavailable");
}

std::optional<json::Json> find_shared_workspace_business(const json::Json& businesses,
                                                         const std::string& join_marker) {
    if (!businesses.is_array()) return std::nullopt;
    for (const auto& entry : businesses) {
        if (!entry.is_object()) continue;
        // All three must hold on one entry; a marker match with another description is passed over
        // and the scan goes on.
        if (json::string_is(json::member(entry, "directory"), join_marker) &&
            json::string_is(json::member(entry, "description"), kSharedWorkspaceDescription) &&
            !is_personal(entry))
            return entry;
    }
    return std::nullopt;
}

}  // namespace qv::workspace_pilot
