#include "workspace_pilot/disconnect.hpp"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <vector>

#include "accounts/verified_account.hpp"
#include "platform/bounded_read.hpp"
#include "settings/credentials.hpp"
#include "util/json_equal.hpp"
#include "util/text.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/join_progress.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

// What the other pilot operations keep under the connection's name.
constexpr std::array<const char*, 6> kEntrySuffixes = {
    "", "-renewal", "-customer-device", "-customer-identity", "-owner-recovery",
    "-owner-recovery-proof-customer-identity"};

// Deleted or already gone; anything else stops the cleanup.
Result<void> remove_entry(const std::string& entry) {
    QV_TRY_ASSIGN(auto credential, open_protected_credential(entry));
    if (!credential.store->remove(settings::kCredentialService, credential.entry)) return err(kCleanupNeedsRetry);
    return {};
}

// Businesses whose ids begin with `business_id` + "-repeat-" and that this
// computer keeps a connection or a pending join for: their own entries share
// the leftover entries' prefix and must survive.
std::vector<std::string> neighbour_entry_prefixes(const std::filesystem::path& folder,
                                                  const std::string& business_id) {
    std::vector<std::string> out;
    const std::string head = business_id + "-repeat-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (std::string_view ext : {".pending.json", ".json"}) {
            if (!name.ends_with(ext)) continue;
            name.resize(name.size() - ext.size());
            if (name.starts_with(head)) out.push_back(std::string(kSessionPrefix) + name);
            break;
        }
    }
    return out;
}

// The six entries, then the identity records that a customer import's
// already-connected test kept under credentialRef + "-repeat-" + invitation.
Result<void> remove_connection_entries(const std::string& business_id,
                                       const std::string& credential_ref,
                                       const std::filesystem::path& folder) {
    for (const char* suffix : kEntrySuffixes) QV_TRY(remove_entry(credential_ref + suffix));
    QV_TRY_ASSIGN(auto credential, open_protected_credential(credential_ref));
    auto names = credential.store->list(settings::kCredentialService);
    if (!names) return err(kCleanupNeedsRetry);
    const std::string prefix = credential_ref + "-repeat-";
    const auto neighbours = neighbour_entry_prefixes(folder, business_id);
    for (const auto& name : *names) {
        if (!name.starts_with(prefix)) continue;
        bool theirs = false;
        for (const auto& n : neighbours) theirs = theirs || name.starts_with(n);
        if (!theirs) QV_TRY(remove_entry(name));
    }
    return {};
}

// The progress file first, then its session token: a token left behind is
// overwritten by the next join, a file left without its token would end
// every later join with "This device needs to connect again".
Result<void> remove_pending_join(const std::string& business_id) {
    QV_TRY_ASSIGN(auto file, business_join_progress_path(business_id));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return err(kCleanupNeedsRetry);
    return remove_entry(std::string(kSessionPrefix) + business_id);
}

// A join that failed before it saved a connection: the page holds no
// binding for it, and only the Team account that started it may drop it.
Result<json::Json> cancel_pending_join(const std::string& business_id,
                                       const std::string& expected_binding) {
    QV_TRY_ASSIGN(auto pending, read_business_join(business_id));
    if (!pending) return err("No saved connection");
    if (!expected_binding.empty()) return err(kConnectionChanged);
    QV_TRY_ASSIGN(auto scope, accounts::enter_verified_account_scope());
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    const json::Json* owner = json::member(*pending, "accountId");
    if (!owner || !owner->is_string() || owner->get_ref<const std::string&>() != account)
        return err(kPendingOfAnotherAccount);
    const json::Json* workspace = json::member(*pending, "workspaceId");
    QV_TRY(remove_pending_join(business_id));
    return json::Json{
        {"businessId", business_id},
        {"workspaceId", workspace && workspace->is_string() ? *workspace : json::Json("")},
        {"disconnected", true}};
}

}  // namespace

Result<json::Json> disconnect_business(const std::string& business_id,
                                       const std::string& expected_binding) {
    QV_TRY_ASSIGN(auto setup, pilot_setup_lock().lock());
    QV_TRY_ASSIGN(auto renewal, connection_renewal_lock().lock());
    QV_TRY_ASSIGN(auto file, connection_file_path(business_id));
    // Read directly: the marker does not matter, so a disconnected business
    // can be disconnected again and its leftover credentials removed.
    std::error_code ec;
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found)
        return cancel_pending_join(business_id, expected_binding);
    auto read = platform::read_file_capped(file, kConnectionFileCap);
    if (!read || read->too_large || !text::is_valid_utf8(read->bytes))
        return err("No saved connection");
    auto c = read_connection(read->bytes);
    if (!c) return err("Invalid saved connection");
    QV_TRY_ASSIGN(auto scope, require_connection_account_owner(*c));
    if (c->business_id != business_id ||
        c->credential_ref != std::string(kSessionPrefix) + business_id)
        return err(kConnectionChanged);
    if (compact_connection_text(*c) != expected_binding) return err(kConnectionChanged);
    if (c->is_host) return err("This computer hosts the business; move hosting before disconnecting it");
    QV_TRY(write_pilot_json_file(disconnected_marker_path(file),
                                 json::Json{{"workspaceId", c->workspace_id}}));
    QV_TRY(remove_connection_entries(business_id, c->credential_ref, file.parent_path()));
    // A join again that failed after an earlier disconnect goes with it.
    if (auto pending = read_business_join(business_id); !pending || *pending)
        QV_TRY(remove_pending_join(business_id));
    return json::Json{{"businessId", business_id}, {"workspaceId", c->workspace_id},
                      {"disconnected", true}};
}

}  // namespace qv::workspace_pilot
