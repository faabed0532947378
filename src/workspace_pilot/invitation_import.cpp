/*
 * Supports the import of an invitation at three points: it sorts customer invitations from plain
 * ones and reads the plain ones, looks for a saved connection of the same workspace and account,
 * and settles which local business receives the import. The import code calls the search before
 * enrolment and the business choice after it, passing the business id of a connection found
 * earlier as the one to reuse. Businesses are listed and created through the backend's node API,
 * whose replies are checked for shape before use.
 */
#include "workspace_pilot/invitation_import.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "platform/bounded_read.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"
#include "workspace_pilot/businesses.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

// A file that cannot be read or exceeds the cap is handed on as empty text, so the outcome of
// `read_connection` alone decides whether there is a connection.
std::optional<Connection> read_saved(const fs::path& file) {
    auto read = platform::read_file_capped(file, kConnectionFileCap);
    std::string text = read && !read->too_large ? read->bytes : std::string();
    auto c = read_connection(text);
    if (!c) return std::nullopt;
    return std::move(c).value();
}

bool blank(const std::string& text) { return unicode::trim_white_space(text).empty(); }

Result<json::Json> parse_reply(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value, which becomes an
    // ordinary error here.
    json::Json reply = json::Json::parse(text, nullptr, false);
    if (reply.is_discarded()) return err("not JSON");
    return reply;
}

// The marker is stored as the business's `directory`. That ties the new business to the join, so
// that a repeated import can look it up by marker instead of creating another.
Result<json::Json> create_business(const std::string& marker, const std::string& local_name) {
    QV_TRY(accounts::check_account_scope());
    const json::Json request = {{"description", kSharedWorkspaceDescription},
                                {"directory", marker},
                                {"name", local_name}};
    QV_TRY_ASSIGN(auto text,
                  backend::run_node_api({"crm-business-create", json::write_compact(request)}));
    auto reply = parse_reply(text);
    if (!reply) return err("Cannot create invited business");
    // Only the boolean true passes: a `success` of 1 or "true" is refused.
    if (!reply->is_object() || !reply->contains("success") || reply->at("success") != true)
        return err("Could not create invited business; retry joining");
    // A reply without `data` becomes null, which the caller then refuses because it is not an
    // object.
    return reply->contains("data") ? reply->at("data") : json::Json(nullptr);
}

}  // namespace

// Either mark is enough: {"version": 1, "kind": "customer-account"} counts as a customer
// invitation, and so does {"version": 2} without a kind.
bool is_customer_invitation(const json::Json& invitation) {
    if (!invitation.is_object()) return false;
    auto version = invitation.find("version");
    if (version != invitation.end() && version->is_number_integer() && *version == 2) return true;
    auto kind = invitation.find("kind");
    return kind != invitation.end() && kind->is_string() && *kind == "customer-account";
}

Result<PlainInvitation> read_plain_invitation(const json::Json& invitation) {
    const bool object = invitation.is_object();
    auto endpoint = object ? invitation.find("endpoint") : invitation.end();
    if (!object || endpoint == invitation.end() || !endpoint->is_string())
        return err("Invitation host missing");
    QV_TRY_ASSIGN(auto address, validate_host_address(endpoint->get_ref<const std::string&>()));
    auto workspace = invitation.find("workspaceId");
    if (workspace == invitation.end() || !workspace->is_string())
        return err("Invitation workspace missing");
    return PlainInvitation{std::move(address), workspace->get<std::string>()};
}

Result<std::string> check_import_names(const std::string& workspace_id,
                                       const std::string& local_name,
                                       const std::string& device_name) {
    // The size is taken before trimming: 200 one-byte letters and a trailing space make 201 bytes
    // and are refused.
    if (!is_safe_identifier(workspace_id) || blank(local_name) ||
        local_name.size() > kMaxLocalNameBytes || blank(device_name))
        return err("Provide a valid invitation, business name and device name");
    return std::string(unicode::trim_white_space(local_name));
}

Result<std::string> invited_business_id(const std::string& marker,
                                        const std::string& local_name,
                                        const std::optional<std::string>& replaced_business_id) {
    // The list is read even when a replaced business is given, so an unusable backend reply stops
    // the import in that case too.
    QV_TRY_ASSIGN(auto text, backend::run_node_api({"crm-businesses-list"}));
    auto list = parse_reply(text);
    if (!list || !list->is_object() || !list->contains("data") || !list->at("data").is_array())
        return err("Cannot read businesses");
    const json::Json& data = list->at("data");

    json::Json business;
    if (replaced_business_id) {
        // Wrapped as an object so that a reused id passes through the same identity checks below
        // as a listed or created one.
        business = {{"id", *replaced_business_id}};
    } else if (auto found = find_shared_workspace_business(data, marker)) {
        business = std::move(*found);
    } else {
        QV_TRY_ASSIGN(business, create_business(marker, local_name));
    }
    // The backend runs above block, so the account scope is checked again before the id is handed
    // out.
    QV_TRY(accounts::check_account_scope());
    if (!business.is_object() || !business.contains("id") || !business.at("id").is_string() ||
        !is_safe_identifier(business.at("id").get_ref<const std::string&>()))
        return err("Invited business identity missing");
    return business.at("id").get<std::string>();
}

Result<std::optional<WorkspaceConnection>> find_workspace_connection(
    const std::string& workspace_id, const std::string& account_id, const std::string& endpoint) {
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    std::error_code ec;
    fs::directory_iterator it(dir / kPilotsFolder, ec);
    if (ec) return err("Cannot inspect saved connections");
    // Other workspaces and owners are skipped, but once a file matches both, a failed scope or
    // business check ends the search with its error instead of moving on to the next file.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err("Cannot inspect saved connection");
        const fs::path file = it->path();
        // Progress files end in ".json" too; they fail to read as a connection.
        if (file.extension() != ".json") continue;
        auto c = read_saved(file);
        if (!c || c->workspace_id != workspace_id) continue;
        const std::string owner = connection_owner(*c);
        // The test for an empty owner keeps a connection without an owner from matching an empty
        // `account_id`.
        if (owner.empty() || owner != account_id) continue;
        QV_TRY_ASSIGN(auto scope, require_connection_account_owner(*c));
        QV_TRY(read_businesses(c->business_id));
        if (c->is_host) return err("This computer already hosts that workspace");
        const bool same = c->endpoint == endpoint;
        return std::optional<WorkspaceConnection>(WorkspaceConnection{std::move(*c), same});
    }
    // An increment that fails can also end the loop, so the error is looked at once more before
    // the answer is "none".
    if (ec) return err("Cannot inspect saved connection");
    return std::optional<WorkspaceConnection>();
}

}  // namespace qv::workspace_pilot
