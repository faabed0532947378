/*
 * Keeps one saved connection per business on disk and tells whether work may still run on it.
 * Loading refuses a business with a disconnected marker, then checks size, encoding, record,
 * identity and endpoint in turn. Writes go through write_state_text, which checks the account
 * scope and replaces the target by rename. Capturing a connection enters its owner's account scope
 * and yields a binding made of the whole record; recheck_connection_unchanged later reloads the
 * file and compares it with the captured record.
 */
#include "workspace_pilot/connection.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/runtime.hpp"
#include "platform/bounded_read.hpp"
#include "platform/durable_file.hpp"
#include "platform/user_dirs.hpp"
#include "settings/runtime_mode.hpp"
#include "util/json_equal.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDisconnected =
    "This computer is disconnected from the shared business. Reconnect from Team Administration.";
constexpr const char* kNoOwner =
    "403: This older Team connection has no verified account owner. Join with a fresh "
    "invitation; the saved connection has been preserved.";
constexpr const char* kChanged = "Business connection changed; reopen this operation";
// Far above any connection file; a file this large is not one of ours.
constexpr std::uint64_t kStateFileCap = 16u * 1024 * 1024;

// accountId and invitationId are not in this list, so bindings that differ only there count as the
// same.
constexpr const char* kCustomerBindingKeys[] = {"workspaceId", "activationId", "serverFingerprint",
                                                "serverEpoch", "testMode"};

using json::Emit;
using json::Presence;

// fs::status follows symbolic links, so a link whose target is gone counts as missing here.
// save_connection looks with symlink_status and therefore removes such a link too.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// A name no other writer uses, beside the target so the rename stays on one
// file system.
Result<fs::path> temporary_beside(const fs::path& target) {
    // Eight random bytes become 16 hex digits; a byte 0xa7 adds "a7". For b1.json the name is a
    // dot, b1.json, a dot, the 16 digits and .tmp.
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return err("Cannot save connection");
    static const char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kHex[b >> 4];
        suffix += kHex[b & 15];
    }
    return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// Steps shared by the connection file and every other state file.
Result<void> write_state_text(const fs::path& path, const Result<std::string>& text) {
    // The scope check comes first, so when it fails neither directory nor file is touched. The
    // text was already computed by the caller, yet its failure is reported only after the path and
    // directory steps, so their errors win when both occur.
    QV_TRY(accounts::check_account_scope());
    if (!path.has_parent_path() || !path.has_filename()) return err("Invalid settings path");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err("Cannot create connection directory");
    if (!text) return err("Cannot serialize connection");
    QV_TRY_ASSIGN(auto temp, temporary_beside(path));
    if (!platform::write_new_file_synced(temp, *text)) return err("Cannot save connection");
    // The target changes only at this rename. If it fails, the temporary file is removed, and an
    // error from that removal is ignored because the save has failed anyway.
    if (!platform::rename_synced(temp, path)) {
        fs::remove(temp, ec);
        return err("Cannot save connection");
    }
    return {};
}

template <class F>
Result<std::string> serialize(F f) {
    try {
        return f();
    } catch (const std::exception&) {
        return err("Cannot serialize connection");
    }
}

}  // namespace

const json::Record<Connection>& Connection::json_record() {
    // The array form may stop after `isHost`; the optional fields then read
    // as absent.
    static const json::Record<Connection> r(
        "Connection", {
                          json::field<&Connection::business_id>("businessId"),
                          json::field<&Connection::name>("name"),
                          json::field<&Connection::workspace_id>("workspaceId"),
                          json::field<&Connection::endpoint>("endpoint"),
                          json::field<&Connection::credential_ref>("credentialRef"),
                          json::field<&Connection::user_id>("userId"),
                          json::field<&Connection::device_id>("deviceId"),
                          json::field<&Connection::is_host>("isHost"),
                          json::field<&Connection::invitation_endpoint>("invitationEndpoint",
                                                                        Presence::Defaulted),
                          json::field<&Connection::customer_binding>(
                              "customerBinding", Presence::Defaulted, Emit::UnlessAbsent),
                          json::field<&Connection::local_account_id>(
                              "localAccountId", Presence::Defaulted, Emit::UnlessAbsent),
                      });
    return r;
}

Result<Connection> read_connection(std::string_view text) {
    return json::from_json_text<Connection>(text);
}

std::string connection_file_text(const Connection& c) {
    return json::to_json_text(c, json::Style::Pretty);
}

std::string compact_connection_text(const Connection& c) {
    return json::to_json_text(c);
}

bool same_connection(const Connection& a, const Connection& b) {
    const auto binding = [](const Connection& c) {
        return c.customer_binding ? &*c.customer_binding : nullptr;
    };
    // Presence is compared apart from the value, so an absent binding never equals a present one,
    // not even one holding JSON null.
    const bool bindings_equal = a.customer_binding.has_value() == b.customer_binding.has_value() &&
                                json::json_equal(binding(a), binding(b));
    return a.business_id == b.business_id && a.name == b.name && a.workspace_id == b.workspace_id &&
           a.endpoint == b.endpoint && a.credential_ref == b.credential_ref &&
           a.user_id == b.user_id && a.device_id == b.device_id && a.is_host == b.is_host &&
           a.invitation_endpoint == b.invitation_endpoint && bindings_equal &&
           a.local_account_id == b.local_account_id;
}

// The name, credential and host flag are left out, so a renamed connection keeps the same identity
// text.
std::string connection_identity_text(const Connection& c) {
    return c.endpoint + "|" + c.workspace_id + "|" + c.user_id + "|" + c.device_id;
}

std::string connection_owner(const Connection& c) {
    // A string accountId wins even when it is empty: the result is then empty, localAccountId is
    // not consulted, and require_connection_account_owner refuses the connection.
    if (c.customer_binding && c.customer_binding->is_object()) {
        auto id = c.customer_binding->find("accountId");
        if (id != c.customer_binding->end() && id->is_string()) return id->get<std::string>();
    }
    return c.local_account_id.value_or("");
}

Result<fs::path> pilot_data_dir() {
    auto dir = platform::data_dir();
    if (!dir) return err("Home directory unavailable");
    return *dir;
}

fs::path disconnected_marker_path(const fs::path& connection_file) {
    // Only the last extension is swapped: b1.json becomes b1.disconnected.
    fs::path p = connection_file;
    return p.replace_extension("disconnected");
}

Result<fs::path> connection_file_path(const std::string& business_id) {
    if (!settings::valid_business_id(business_id)) return err("Invalid business");
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    return dir / kPilotsFolder / (business_id + ".json");
}

Result<std::optional<Connection>> load_saved_connection(const std::string& business_id) {
    QV_TRY_ASSIGN(auto file, connection_file_path(business_id));
    // Checked before the file is opened, so a marker blocks the business even when its connection
    // file is intact.
    if (exists_following_links(disconnected_marker_path(file))) return err(kDisconnected);
    std::error_code ec;
    if (!fs::exists(fs::status(file, ec)) || ec) return std::optional<Connection>{};
    auto read = platform::read_file_capped(file, kStateFileCap);
    if (!read || read->too_large || !text::is_valid_utf8(read->bytes))
        return err("Cannot read saved connection");
    auto c = read_connection(read->bytes);
    // The workspace id goes into request paths: only a safe identifier will do.
    if (!c || !is_safe_identifier(c->workspace_id)) return err("Saved connection is invalid");
    // The file must name the business it was looked up for: a b1.json copied to b2.json is
    // refused. The credential reference is equally fixed; for b2 it must be
    // "workspace-pilot-session-b2".
    if (c->business_id != business_id ||
        c->credential_ref != std::string(kSessionPrefix) + business_id)
        return err("Saved connection identity mismatch");
    QV_TRY(validate_host_address(c->endpoint));
    return std::optional<Connection>(std::move(c).value());
}

Result<std::optional<Connection>> load_connection_unless_disconnected(
    const std::string& business_id) {
    QV_TRY_ASSIGN(auto file, connection_file_path(business_id));
    // Turns the marker into "no connection" instead of an error. A marker that appears after this
    // test still gives the error from load_saved_connection.
    if (exists_following_links(disconnected_marker_path(file))) return std::optional<Connection>{};
    return load_saved_connection(business_id);
}

Result<void> save_connection(const std::string& business_id, const Connection& c) {
    QV_TRY_ASSIGN(auto file, connection_file_path(business_id));
    QV_TRY(write_state_text(file, serialize([&] { return connection_file_text(c); })));
    // The marker goes last, so a failed write leaves the business disconnected as before. If the
    // removal fails, the new connection is already on disk but loading keeps refusing it until the
    // marker is gone.
    const fs::path marker = disconnected_marker_path(file);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker, ec))) {
        fs::remove(marker, ec);
        if (ec) return err("Could not finish reconnecting this computer");
    }
    return {};
}

Result<void> write_pilot_json_file(const fs::path& path, const json::Json& value) {
    return write_state_text(path, serialize([&] { return json::write_pretty(value); }));
}

// The caller must keep the returned guard alive for as long as the work needs the owner's scope.
Result<accounts::AccountScopeGuard> require_connection_account_owner(const Connection& c) {
    const std::string owner = connection_owner(c);
    if (owner.empty()) return err(kNoOwner);
    return accounts::enter_verified_account_scope(owner);
}

Result<json::Json> capture_connection(const std::optional<Connection>& c) {
    if (!c) return json::Json(nullptr);
    // The owner is checked before the host flag, so a host connection without an owner gives an
    // error and not null.
    QV_TRY_ASSIGN(auto outer, require_connection_account_owner(*c));
    if (c->is_host) return json::Json(nullptr);
    const Connection copy = *c;
    QV_TRY_ASSIGN(auto inner, require_connection_account_owner(copy));
    auto text = serialize([&] { return compact_connection_text(copy); });
    if (!text) return err("Cannot capture connection");
    // bindingId is the record's entire compact text, so even a changed name gives a different
    // binding.
    return json::Json{{"businessId", copy.business_id},
                      {"workspaceId", copy.workspace_id},
                      {"bindingId", std::move(text).value()}};
}

Result<void> recheck_connection_unchanged(const Connection& captured) {
    QV_TRY(accounts::check_account_scope());
    // The guard is held while the file is reloaded and compared. A connection removed meanwhile
    // reads as changed, while a disconnected one returns the loader's own error.
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(captured));
    QV_TRY_ASSIGN(auto now, load_saved_connection(captured.business_id));
    if (!now || !same_connection(*now, captured)) return err(kChanged);
    return {};
}

bool same_customer_binding(const json::Json& a, const json::Json& b) {
    for (const char* key : kCustomerBindingKeys)
        if (!json::json_equal(json::member(a, key), json::member(b, key))) return false;
    return true;
}

Result<std::string> customer_origin_of(std::string_view address) {
    QV_TRY_ASSIGN(auto normalised, validate_host_address(address));
    auto u = url::parse(normalised);
    if (!u) return err("Invalid customer origin");
    // Rebuilt from the parsed parts, so anything after the host and port is dropped. Port 8443
    // adds ":8443"; no parsed port adds nothing.
    std::string origin = u->scheme + "://" + u->host;
    if (u->port) origin += ":" + std::to_string(*u->port);
    return origin;
}

Result<json::Json> inspect_business_connection(const std::string& business_id) {
    QV_TRY_ASSIGN(auto connection, load_saved_connection(business_id));
    return capture_connection(connection);
}

Result<json::Json> inspect_business_connection_task(const std::string& business_id) {
    try {
        return runtime::run_blocking(
                   [business_id] { return inspect_business_connection(business_id); })
            .get();
    } catch (...) {
        return err("Cannot inspect business connection");
    }
}

}  // namespace qv::workspace_pilot
