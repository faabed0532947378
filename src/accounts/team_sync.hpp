#pragma once
// The Team account sync: the page hands over the hosted sign-in service's
// access token; its form and claims are checked here, the service confirms
// it over HTTPS, and only then does it become the verified Team account.
//
// Settings (environment):
//   DRAVIK_SIGNIN_ORIGIN           https origin of the sign-in service (no default)
//   DRAVIK_SIGNIN_PUBLISHABLE_KEY  its publishable key, sent as "apikey"
//   DRAVIK_SIGNIN_CA_FILE          optional PEM file of trusted CAs
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accounts/sign_in_state.hpp"

namespace qv::accounts {

inline constexpr std::string_view kSignInUnavailable = "Team sign-in verification is unavailable";
inline constexpr std::string_view kSyncTaskFailed = "Team account verification failed";
inline constexpr std::string_view kSignInNotConfigured =
    "Team sign-in is not configured: set DRAVIK_SIGNIN_ORIGIN and DRAVIK_SIGNIN_PUBLISHABLE_KEY";

// 36 bytes of ASCII hexadecimal digits (either case) and hyphens.
bool is_account_id_text(std::string_view text);

// Checks the token and updates the state; a bad token signs the previous
// account out.
Result<PendingSignIn> prepare_team_sign_in(std::string_view access_token);
// Asks the sign-in service and commits the account it confirms.
Result<SyncAnswer> verify_team_user(const PendingSignIn& pending);

// The command body: no token signs out. Answers {accountId, epoch}.
Result<nlohmann::json> workspace_customer_account_sync(std::optional<std::string> access_token);

}  // namespace qv::accounts
