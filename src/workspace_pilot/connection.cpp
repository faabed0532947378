#include "workspace_pilot/connection.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "accounts/verified_account.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDisconnected =
    "This computer is disconnected from the shared business. Reconnect from Team Administration.";
constexpr const char* kNoOwner =
    "403: This older Team connection has no verified account owner. Join with a fresh "
    "invitation; the saved connection has been preserved.";

// Parses one JSON value; a key given twice in the top-level object is a fault.
std::optional<nlohmann::json> parse_strict(std::string_view text) {
    std::set<std::string> keys;
    bool duplicate = false;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 &&
            !keys.insert(v.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    try {
        auto v = nlohmann::json::parse(text.begin(), text.end(), cb, true, false);
        if (duplicate) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool take_text(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool take_optional_text(const nlohmann::json* v, std::optional<std::string>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

constexpr const char* kFields[] = {"businessId", "name",     "workspaceId", "endpoint",
                                   "credentialRef", "userId", "deviceId",   "isHost",
                                   "invitationEndpoint", "customerBinding", "localAccountId"};

std::string owner_of(const Connection& c) {
    if (c.customer_account_id) return *c.customer_account_id;
    return c.local_account_id.value_or("");
}

}  // namespace

std::optional<Connection> read_connection(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || !text::is_valid_utf8(text)) return std::nullopt;
    auto parsed = parse_strict(text);
    if (!parsed) return std::nullopt;
    // Both forms become a list of field values in declaration order.
    std::vector<const nlohmann::json*> f(11, nullptr);
    if (parsed->is_object()) {
        for (int i = 0; i < 11; ++i) {
            const auto it = parsed->find(kFields[i]);
            if (it != parsed->end()) f[i] = &*it;
        }
    } else if (parsed->is_array() && parsed->size() >= 8 && parsed->size() <= 11) {
        for (std::size_t i = 0; i < parsed->size(); ++i) f[i] = &(*parsed)[i];
    } else {
        return std::nullopt;
    }
    Connection c;
    std::string* texts[] = {&c.business_id, &c.name,    &c.workspace_id, &c.endpoint,
                            &c.credential_ref, &c.user_id, &c.device_id};
    for (int i = 0; i < 7; ++i)
        if (!f[i] || !take_text(*f[i], *texts[i])) return std::nullopt;
    if (!f[7] || !f[7]->is_boolean()) return std::nullopt;
    c.is_host = f[7]->get<bool>();
    if (!take_optional_text(f[8], c.invitation_endpoint)) return std::nullopt;
    if (f[9] && !f[9]->is_null()) {
        c.customer_binding = f[9]->dump();
        const auto id = f[9]->is_object() ? f[9]->find("accountId") : f[9]->end();
        if (f[9]->is_object() && id != f[9]->end() && id->is_string()) c.customer_account_id = id->get<std::string>();
    }
    if (!take_optional_text(f[10], c.local_account_id)) return std::nullopt;
    return c;
}

std::string compact_connection_text(const Connection& c) {
    using J = nlohmann::json;
    auto member = [](const char* key, const J& value) { return J(key).dump() + ":" + value.dump(); };
    std::string out = "{" + member("businessId", c.business_id) + "," + member("name", c.name) + "," +
                      member("workspaceId", c.workspace_id) + "," + member("endpoint", c.endpoint) +
                      "," + member("credentialRef", c.credential_ref) + "," +
                      member("userId", c.user_id) + "," + member("deviceId", c.device_id) + "," +
                      member("isHost", c.is_host) + "," +
                      member("invitationEndpoint",
                             c.invitation_endpoint ? J(*c.invitation_endpoint) : J(nullptr));
    if (c.customer_binding) out += ",\"customerBinding\":" + *c.customer_binding;
    if (c.local_account_id) out += "," + member("localAccountId", *c.local_account_id);
    return out + "}";
}

Result<std::optional<Connection>> load_saved_connection(const std::string& business_id) {
    if (!valid_business_id(business_id)) return err("Invalid business");
    const auto dir = paths::data_dir();
    if (!dir) return err("Home directory unavailable");
    const fs::path pilots = *dir / "workspace-pilots";
    std::error_code ec;
    if (fs::exists(fs::status(pilots / (business_id + ".disconnected"), ec))) return err(kDisconnected);
    const fs::path file = pilots / (business_id + ".json");
    if (!fs::exists(fs::status(file, ec)) || ec) return std::optional<Connection>{};
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return err("Cannot read saved connection");
    if (!text::is_valid_utf8(text)) return err("Cannot read saved connection");
    auto c = read_connection(text);
    if (!c) return err("Saved connection is invalid");
    if (c->business_id != business_id || c->credential_ref != "workspace-pilot-session-" + business_id)
        return err("Saved connection identity mismatch");
    return std::optional<Connection>(std::move(*c));
}

Result<json::Json> inspect_business_connection(const std::string& business_id) {
    QV_TRY_ASSIGN(auto connection, load_saved_connection(business_id));
    if (!connection) return json::Json(nullptr);
    const std::string owner = owner_of(*connection);
    if (owner.empty()) return err(kNoOwner);
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope(owner));
    if (connection->is_host) return json::Json(nullptr);
    nlohmann::json binding = {{"businessId", connection->business_id},
                              {"workspaceId", connection->workspace_id},
                              {"bindingId", compact_connection_text(*connection)}};
    return binding;
}

}  // namespace qv::workspace_pilot
