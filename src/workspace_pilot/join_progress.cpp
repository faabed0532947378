/*
 * Keeps the state that lets an interrupted join continue with the same device id and session
 * token. A JSON file holds the address, workspace and account of the attempt, while the session
 * token stays in the credential store. Business joins and invitation imports share one path: read
 * the pending file or start a new one, compare it with the current attempt, then fetch the token.
 * They differ in file name, credential entry, error sentences and the marker. Customer imports
 * also keep their device id out of the file. The finish functions are called after the connection
 * is saved.
 */
#include "workspace_pilot/join_progress.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/team_sync.hpp"
#include "accounts/verified_account.hpp"
#include "platform/bounded_read.hpp"
#include "util/json_equal.hpp"
#include "util/json_reader.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace fs = std::filesystem;
namespace {

// Far above any progress file; a file this large is not one of ours.
constexpr std::uint64_t kProgressCap = 1024 * 1024;

// What differs between a business's join and an invitation import.
struct ProgressKind {
    // Answered when the file exists but cannot be read or is above the cap.
    const char* unreadable;
    // Answered when the content does not parse as JSON.
    const char* invalid;
    // Answered when the endpoint or the workspace differs from this attempt's.
    const char* other_address;
    // Whether a new progress gets a marker, by which an import finds its business again. A
    // business join already has its business and needs none.
    bool with_marker;
};

constexpr ProgressKind kImport = {"Cannot read join progress", "Invalid join progress",
                                  "A join to a different address is pending for this workspace",
                                  true};
constexpr ProgressKind kBusinessJoin = {"Cannot read pending connection",
                                        "Pending connection is invalid",
                                        "A different host connection is pending for this business",
                                        false};

// Used both for storing and for comparing, so an invitation that differs only in its code counts
// as unchanged.
json::Json without_code(const json::Json& invitation) {
    json::Json copy = invitation;
    if (copy.is_object()) copy.erase("code");
    return copy;
}

// A new join: the session token is stored before the file that points to it
// is written, so a file never names a token that was not kept. A customer
// join keeps its device id in the credential store and its invitation, less
// the code, in the file.
Result<json::Json> start_progress(const ProgressKind& kind, const fs::path& file,
                                  const std::string& session_entry, const std::string& endpoint,
                                  const std::string& workspace_id, const json::Json* customer) {
    QV_TRY_ASSIGN(auto session, new_random_token());
    QV_TRY(save_protected_credential(session_entry, session));
    QV_TRY_ASSIGN(auto device, new_random_token());
    json::Json progress = {{"deviceId", device}, {"endpoint", endpoint}, {"workspaceId", workspace_id}};
    if (kind.with_marker) {
        QV_TRY_ASSIGN(auto marker, new_random_token());
        // Created once and kept in the file, so each resumed attempt looks for the business under
        // the same marker.
        progress["marker"] = "TeamJoin-" + marker;
    }
    // A failure from here on leaves a stored token but no file. The next attempt then starts
    // afresh and saves a new token under the same entry name.
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    progress["accountId"] = account;
    if (customer) {
        // The device id is stored before the file is written, for the same reason as the token,
        // and is then taken out of what goes into the file.
        QV_TRY(save_protected_credential(session_entry + kCustomerDeviceSuffix, device));
        progress.erase("deviceId");
        progress["customerInvitation"] = without_code(*customer);
    }
    QV_TRY(write_pilot_json_file(file, progress));
    return progress;
}

// A missing member or one that is not a string does not match. `o` must be an object, which
// `open_progress` checks first.
bool text_member_is(const json::Json& o, const char* key, const std::string& expected) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The progress in `file`, none when there is no file.
Result<std::optional<json::Json>> read_progress(const ProgressKind& kind, const fs::path& file) {
    std::error_code ec;
    // Looks at the link itself, not its target: a dangling link counts as a file and goes on to
    // the read. A status error is answered as no file.
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) return std::optional<json::Json>();
    auto read = platform::read_file_capped(file, kProgressCap);
    if (!read || read->too_large) return err(kind.unreadable);
    auto value = json::parse_json(read->bytes);
    if (!value) return err(kind.invalid);
    return std::optional<json::Json>(std::move(value).value());
}

// The pending progress in `file`, or a new one, checked against the verified
// account and the host address and workspace of this attempt.
Result<json::Json> open_progress(const ProgressKind& kind, const fs::path& file,
                                 const std::string& session_entry, const std::string& endpoint,
                                 const std::string& workspace_id,
                                 const json::Json* customer = nullptr) {
    QV_TRY_ASSIGN(auto stored, read_progress(kind, file));
    json::Json progress;
    if (!stored) {
        QV_TRY_ASSIGN(progress,
                      start_progress(kind, file, session_entry, endpoint, workspace_id, customer));
    } else {
        progress = std::move(*stored);
    }
    QV_TRY_ASSIGN(auto account, accounts::require_verified_account());
    // Stored JSON may be an array or a plain value, so the object test has to come before the
    // member lookups. The account is compared first, so another account's progress is reported as
    // such even if its address differs too.
    if (!progress.is_object() || !text_member_is(progress, "accountId", account))
        return err(kPendingOfAnotherAccount);
    // If a join to one host is pending and the new invitation names another host, the attempt
    // stops here and the pending file stays as it is.
    if (!text_member_is(progress, "endpoint", endpoint) ||
        !text_member_is(progress, "workspaceId", workspace_id))
        return err(kind.other_address);
    return progress;
}

// The session token and the device id of an opened join: the join cannot
// go on without either.
Result<ImportJoin> with_session(const std::string& key, json::Json progress) {
    // Read back from the credential store for new joins as well, so new and resumed joins take the
    // same path.
    QV_TRY_ASSIGN(auto session, require_device_session(import_session_name(key)));
    auto device = progress.find("deviceId");
    if (device == progress.end() || !device->is_string()) return err("Customer device missing");
    std::string device_id = device->get<std::string>();
    return ImportJoin{std::move(progress), std::move(session), std::move(device_id)};
}

}  // namespace

// The joined text must pass the identifier rule as well as its parts, because it becomes part of a
// file name and of credential names. Workspace "w1" and account "a1", if both are accepted, give
// "w1-a1".
Result<std::string> join_key(const std::string& workspace_id, const std::string& account_id) {
    std::string key = workspace_id + "-" + account_id;
    if (!accounts::is_account_id_text(account_id) || !is_safe_identifier(workspace_id) ||
        !is_safe_identifier(key))
        return err(kPendingOfAnotherAccount);
    return key;
}

std::string import_session_name(const std::string& key) { return kImportSessionPrefix + key; }

// Key "w1-a1" gives "import-w1-a1.pending.json". The account is part of the key, so two accounts
// importing the same workspace use separate files.
Result<fs::path> join_progress_path(const std::string& key) {
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    return dir / kPilotsFolder / ("import-" + key + ".pending.json");
}

Result<ImportJoin> open_or_start_plain_join(const std::string& key, const std::string& endpoint,
                                            const std::string& workspace_id) {
    QV_TRY_ASSIGN(auto file, join_progress_path(key));
    QV_TRY_ASSIGN(auto progress,
                  open_progress(kImport, file, import_session_name(key), endpoint, workspace_id));
    // Plain and customer imports with the same key share one file, so a pending customer join can
    // turn up here. A missing or null member marks a plain one.
    if (auto it = progress.find("customerInvitation"); it != progress.end() && !it->is_null())
        return err("Customer join progress cannot be reused by a legacy invitation");
    return with_session(key, std::move(progress));
}

Result<ImportJoin> open_or_start_customer_join(const std::string& key, const std::string& endpoint,
                                               const json::Json& invitation) {
    const json::Json* workspace = json::member(invitation, "workspaceId");
    if (!workspace || !workspace->is_string()) return err("Invitation workspace missing");
    QV_TRY_ASSIGN(auto file, join_progress_path(key));
    const std::string session_name = import_session_name(key);
    QV_TRY_ASSIGN(auto progress, open_progress(kImport, file, session_name, endpoint,
                                               workspace->get<std::string>(), &invitation));
    const json::Json* pending = json::member(progress, "customerInvitation");
    const json::Json none;
    // Progress left by a plain import has no `customerInvitation`, so null is compared with the
    // new invitation's binding. The authority id is compared separately from the binding.
    if (!same_customer_binding(pending ? *pending : none, invitation) ||
        !json::json_equal(pending ? json::member(*pending, "authorityId") : nullptr,
                          json::member(invitation, "authorityId")))
        return err("A different customer server binding is pending for this workspace");
    // The owner re-issued the invitation for the same server: the latest one
    // is kept, the device stays the same.
    if (json::Json latest = without_code(invitation); !json::json_equal(*pending, latest)) {
        // `pending` points into `progress`, so after this assignment it no longer shows the
        // earlier invitation.
        progress["customerInvitation"] = std::move(latest);
        QV_TRY(write_pilot_json_file(file, progress));
    }
    // Fetched from the entry that `start_progress` filled. It joins the progress only after the
    // file write above, which keeps it in memory, where `with_session` expects it.
    QV_TRY_ASSIGN(auto device, require_device_session(session_name + kCustomerDeviceSuffix));
    progress["deviceId"] = std::move(device);  // never written to the file
    return with_session(key, std::move(progress));
}

Result<fs::path> business_join_progress_path(const std::string& business_id) {
    QV_TRY_ASSIGN(auto dir, pilot_data_dir());
    return dir / kPilotsFolder / (business_id + ".pending.json");
}

// Only reads: nothing is started, and the account and address are not compared. No file gives an
// empty optional.
Result<std::optional<json::Json>> read_business_join(const std::string& business_id) {
    QV_TRY_ASSIGN(auto file, business_join_progress_path(business_id));
    return read_progress(kBusinessJoin, file);
}

Result<BusinessJoin> open_or_start_business_join(const std::string& business_id,
                                                 const std::string& endpoint,
                                                 const std::string& workspace_id) {
    QV_TRY_ASSIGN(auto file, business_join_progress_path(business_id));
    // `join_workspace_host` gives the saved connection this same entry name, so the token need not
    // be moved when the join completes. An import uses a temporary entry and copies the token.
    const std::string entry = std::string(kSessionPrefix) + business_id;
    QV_TRY_ASSIGN(auto progress, open_progress(kBusinessJoin, file, entry, endpoint, workspace_id));
    QV_TRY_ASSIGN(auto session, require_device_session(entry));
    return BusinessJoin{std::move(progress), std::move(session)};
}

// Fails for progress without a marker, which is the case for one started by a business join.
Result<std::string> join_marker(const json::Json& progress) {
    if (progress.is_object()) {
        auto it = progress.find("marker");
        if (it != progress.end() && it->is_string()) return it->get<std::string>();
    }
    return err("Join marker missing");
}

// Failures are ignored, since the connection is already saved by then. The file goes first, so a
// stop in between leaves a token without a file rather than a file without its token.
void finish_plain_join(const std::string& key) {
    if (auto file = join_progress_path(key)) {
        std::error_code ec;
        fs::remove(*file, ec);
    }
    if (auto entry = open_protected_credential(import_session_name(key)))
        (void)remove_temporary_credential(*entry);
}

void finish_customer_join(const std::string& key) {
    finish_plain_join(key);
    // Each entry is handled on its own, so one that cannot be opened or removed does not keep the
    // others from being removed.
    for (const char* suffix : kCustomerJoinSuffixes)
        if (auto entry = open_protected_credential(import_session_name(key) + suffix))
            (void)remove_temporary_customer_credential(*entry);
}

}  // namespace qv::workspace_pilot
