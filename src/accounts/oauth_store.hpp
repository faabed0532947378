#pragma once
// OAuth credentials of provider accounts, bound to the verified Team account.
//
// A provider's credential text (compact JSON) sits in the credential store in
// pieces of at most 1200 bytes: "oauth_credentials_" + provider, then
// "..._1", "..._2", ... up to "_99". While a write is under way the previous
// text is kept in "oauth_credentials_" + provider + "_previous" (same piece
// layout) and read in its place, so a write that fails halfway never leaves
// a truncated credential behind.
//
// Every read and change goes through the account-connection operations,
// which need an account scope on the calling thread and hold sign_in_lock()
// and then the revisions lock. A connection id digests the Team account, a
// per-process secret of the provider (renewed on every connect and delete)
// and the provider account id, so any change in between is noticed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::accounts {

inline constexpr size_t kOAuthPieceBytes = 1200;
inline constexpr int kOAuthMaxNumberedPieces = 99;
inline constexpr std::string_view kCodexProvider = "openai-codex";

inline constexpr std::string_view kConnectionUnavailable = "Account connection is unavailable";
inline constexpr std::string_view kSecureRandomUnavailable =
    "Secure account verification is unavailable";
inline constexpr std::string_view kConnectionChanged =
    "Account connection changed. Reconnect and verify the selected model again.";

struct AccountConnection {
    std::string credentials;
    std::string connection_id;
    bool operator==(const AccountConnection&) const = default;
};

// Provider names: letters, digits, '.' and '-', at most 64 bytes. No
// underscore, so one provider's name can never address another's pieces.
Result<void> check_provider_name(std::string_view provider);

// Cuts a text into pieces of at most `limit` bytes, never inside a UTF-8
// character.
std::vector<std::string> split_credential_text(std::string_view text,
                                               size_t limit = kOAuthPieceBytes);

// access, refresh and accountId non-blank texts, expires a finite number > 0.
bool is_valid_oauth_credentials(const nlohmann::json& value);

// The three account-connection operations.
Result<AccountConnection> account_connection_for_verified_account(std::string_view provider);
Result<void> with_verified_account_connection(std::string_view provider,
                                              std::string_view new_credentials);
Result<AccountConnection> reselect_model_for_verified_account(std::string_view provider,
                                                              const AccountConnection& read_before,
                                                              std::string_view new_credentials,
                                                              bool renew_revision);

// The stored text as the reader sees it; no account check (tests, status).
std::string read_stored_credential_text(std::string_view provider);
// Writes or (empty text) removes a provider's credentials and updates
// `oauthProviders`. Only for callers holding the connection locks.
Result<void> save_oauth_credentials(std::string_view provider, std::string_view text);

// {provider, connected, connectionId}; never fails.
nlohmann::json oauth_provider_status(std::string_view provider);

// Installs the read/commit hooks of the provider environment and the
// codex-connected check of the provider list. Idempotent.
void install_oauth_hooks();

}  // namespace qv::accounts
