/*
 * Reads and writes refresh tokens as named credential-store entries, with a second entry gating
 * the hosted one. The hosted functions share one mutex and consult the marker before they return
 * or store a token, so a leftover token stays hidden while the marker is set. Clearing or saving
 * an empty hosted token ends in the same sign-out path. The Team token has no marker and does not
 * take the mutex.
 */
#include "accounts/session_tokens.hpp"

#include <mutex>

#include "accounts/verified_account.hpp"
#include "settings/credentials.hpp"
#include "settings/skill_credentials.hpp"

namespace qv::accounts {
namespace {

constexpr std::string_view kStorageUnavailable = "Account credential storage unavailable";
constexpr std::string_view kCouldNotClear = "Could not clear saved account credential";

// Every access to the two hosted-account entries happens under it; never
// taken together with the verified-account locks.
std::mutex g_account_storage_lock;

Result<settings::CredentialEntry> open_account_entry(std::string_view name) {
    auto entry = settings::credential_entry(name);
    if (!entry) return err(std::string(kStorageUnavailable));
    return entry;
}

// An entry that is already gone counts as cleared, so signing out twice succeeds; other delete
// errors are reported.
Result<void> clear_account_entry(const settings::CredentialEntry& entry) {
    auto removed = entry.delete_credential();
    if (removed || removed.error() == settings::kNoEntryText) return {};
    return err(std::string(kCouldNotClear));
}

// Whether the marker says "signed out"; a store failure is an error.
Result<bool> marker_set() {
    // The caller must already hold g_account_storage_lock. An absent entry, or text other than
    // "1", means not signed out.
    QV_TRY_ASSIGN(auto marker, open_account_entry(kSignedOutEntry));
    auto text = marker.read();
    if (!text) return err(std::string(kStorageUnavailable));
    return text->has_value() && **text == "1";
}

}  // namespace

Result<void> sign_out_hosted_account() {
    // The reset takes and releases the verified-account locks before the storage lock is taken,
    // which keeps the two from nesting.
    QV_TRY(reset_verified_account());
    std::lock_guard lock(g_account_storage_lock);
    QV_TRY_ASSIGN(auto marker, open_account_entry(kSignedOutEntry));
    // The marker goes in before the token is deleted: if the delete fails, get_refresh_token still
    // returns nothing.
    if (!marker.set_password("1")) return err("Could not save local sign-out state");
    QV_TRY_ASSIGN(auto token, open_account_entry(kRefreshTokenEntry));
    return clear_account_entry(token);
}

std::string get_refresh_token() {
    std::lock_guard lock(g_account_storage_lock);
    auto signed_out = marker_set();
    // An unreadable marker is treated like a set one, so a store failure yields an empty token.
    if (!signed_out || *signed_out) return {};
    auto token = settings::credential_entry(kRefreshTokenEntry);
    if (!token) return {};
    auto text = token->read();
    if (!text || !*text) return {};
    return std::move(**text);
}

Result<bool> get_auth_session_signed_out() {
    std::lock_guard lock(g_account_storage_lock);
    return marker_set();
}

Result<void> save_refresh_token(std::string_view token, bool allow_sign_in) {
    // This has to run before the lock is taken, because sign_out_hosted_account locks the same
    // non-recursive mutex.
    if (token.empty()) return sign_out_hosted_account();
    std::lock_guard lock(g_account_storage_lock);
    QV_TRY_ASSIGN(bool signed_out, marker_set());
    if (signed_out && !allow_sign_in)
        return err("Sign in explicitly before saving a new account session");
    QV_TRY_ASSIGN(auto entry, open_account_entry(kRefreshTokenEntry));
    if (!entry.set_password(token)) return err("Could not save account refresh credential");
    // The marker is lifted only after the token is stored. If storing fails, the signed-out state
    // stays as it was.
    if (allow_sign_in) {
        QV_TRY_ASSIGN(auto marker, open_account_entry(kSignedOutEntry));
        QV_TRY(clear_account_entry(marker));
    }
    return {};
}

Result<void> clear_refresh_token() {
    return sign_out_hosted_account();
}

Result<void> save_team_refresh_token(std::string_view token) {
    auto entry = settings::credential_entry(kTeamRefreshTokenEntry);
    if (!entry) return err("Keychain error: " + entry.error());
    if (token.empty()) {
        (void)entry->delete_credential();
        return {};
    }
    if (auto w = entry->set_password(token); !w)
        return err("Failed to save team refresh token: " + w.error());
    return {};
}

std::string get_team_refresh_token() {
    return settings::read_team_refresh_token();
}

}  // namespace qv::accounts
