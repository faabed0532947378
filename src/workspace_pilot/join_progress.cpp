#include "workspace_pilot/join_progress.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/team_sync.hpp"
#include "accounts/verified_account.hpp"
#include "platform/bounded_read.hpp"
#include "util/json_reader.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

constexpr const char* kOtherAccount =
    "403: The pending invitation belongs to another or unverified account";
// Far above any progress file; a file this large is not one of ours.
constexpr std::uint64_t kProgressCap = 1024 * 1024;

Result<json::Json> start_join(const std::string& key, const fs::path& file,
                              const std::string& endpoint, const std::string& workspace_id) {
    QV_TRY_ASSIGN(auto session, new_random_token());
    QV_TRY(save_protected_credential(import_session_name(key), session));
    QV_TRY_ASSIGN(auto device, new_random_token());
    QV_TRY_ASSIGN(auto marker, new_random_token());
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    json::Json progress = {{"accountId", account},
                           {"deviceId", device},
                           {"endpoint", endpoint},
                           {"marker", "TeamJoin-" + marker},
                           {"workspaceId", workspace_id}};
    QV_TRY(write_pilot_json_file(file, progress));
    return progress;
}

Result<json::Json> read_progress(const fs::path& file) {
    auto read = platform::read_file_capped(file, kProgressCap);
    if (!read || read->too_large) return err("Cannot read join progress");
    auto value = json::parse_json(read->bytes);
    if (!value) return err("Invalid join progress");
    return std::move(value).value();
}

bool text_member_is(const json::Json& o, const char* key, const std::string& expected) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<std::string> join_key(const std::string& workspace_id, const std::string& account_id) {
    std::string key = workspace_id + "-" + account_id;
    if (!accounts::is_account_id_text(account_id) || !is_safe_identifier(workspace_id) ||
        !is_safe_identifier(key))
        return err(kOtherAccount);
    return key;
}

std::string import_session_name(const std::string& key) { return kImportSessionPrefix + key; }

Result<fs::path> join_progress_path(const std::string& key) {
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    return dir / "workspace-pilots" / ("import-" + key + ".pending.json");
}

Result<PlainJoin> open_or_start_plain_join(const std::string& key, const std::string& endpoint,
                                           const std::string& workspace_id) {
    QV_TRY_ASSIGN(auto file, join_progress_path(key));
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    json::Json progress;
    if (ec || !fs::exists(status)) {
        QV_TRY_ASSIGN(progress, start_join(key, file, endpoint, workspace_id));
    } else {
        QV_TRY_ASSIGN(progress, read_progress(file));
    }
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    if (!progress.is_object() || !text_member_is(progress, "accountId", account))
        return err(kOtherAccount);
    if (!text_member_is(progress, "endpoint", endpoint) ||
        !text_member_is(progress, "workspaceId", workspace_id))
        return err("A join to a different address is pending for this workspace");
    if (auto it = progress.find("customerInvitation"); it != progress.end() && !it->is_null())
        return err("Customer join progress cannot be reused by a legacy invitation");
    QV_TRY_ASSIGN(auto session, require_device_session(import_session_name(key)));
    auto device = progress.find("deviceId");
    if (device == progress.end() || !device->is_string()) return err("Customer device missing");
    return PlainJoin{progress, std::move(session), device->get<std::string>()};
}

Result<std::string> join_marker(const json::Json& progress) {
    if (progress.is_object()) {
        auto it = progress.find("marker");
        if (it != progress.end() && it->is_string()) return it->get<std::string>();
    }
    return err("Join marker missing");
}

void finish_plain_join(const std::string& key) {
    if (auto file = join_progress_path(key)) {
        std::error_code ec;
        fs::remove(*file, ec);
    }
    if (auto entry = open_protected_credential(import_session_name(key)))
        (void)remove_temporary_credential(*entry);
}

}  // namespace qv::workspace_pilot
