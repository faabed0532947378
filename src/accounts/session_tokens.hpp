#pragma once
// The hosted account's refresh token with its signed-out marker, and the
// Team account's refresh token. A signed-out marker ("1") stops a stale
// session the page restores from signing the user in again: only a save
// with allowSignIn lifts it.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::accounts {

inline constexpr std::string_view kRefreshTokenEntry = "supabase_refresh_token";
inline constexpr std::string_view kSignedOutEntry = "supabase_signed_out";
inline constexpr std::string_view kTeamRefreshTokenEntry = "team_supabase_refresh_token";

// Resets the verified Team account, sets the marker, deletes the token.
Result<void> sign_out_hosted_account();

std::string get_refresh_token();
Result<bool> get_auth_session_signed_out();
Result<void> save_refresh_token(std::string_view token, bool allow_sign_in);
Result<void> clear_refresh_token();

Result<void> save_team_refresh_token(std::string_view token);
std::string get_team_refresh_token();

}  // namespace qv::accounts
