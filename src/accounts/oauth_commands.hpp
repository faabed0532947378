/*
 * Declares the account operations in two layers, along with the sentences they show the user. The
 * command entries take their own account snapshot and move to the blocking pool, while the
 * `_in_account_scope` functions do the work for a snapshot passed in. The sentences are constants
 * because some are also compared with the helper's error text.
 */
#pragma once
// The OAuth commands' bodies: connecting a provider account through the
// helper's login, removing it, and verifying a ChatGPT account model.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accounts/oauth_store.hpp"
#include "accounts/verified_account.hpp"

namespace qv::accounts {

// This and the five sentences below are matched character for character against the helper's
// error. Rewording one here alone turns that helper error into the generic sentence.
inline constexpr std::string_view kModelNotListed =
    "Choose one of the listed ChatGPT account models to verify. No request was sent.";
inline constexpr std::string_view kAuthorizationUnreadable =
    "ChatGPT account authorization could not be read safely. Reconnect that account and try again. "
    "No model "
    "has been changed.";
inline constexpr std::string_view kUsageLimits =
    "ChatGPT account usage limits prevented verification. Check your account limits and try again "
    "later. No "
    "model has been changed.";
inline constexpr std::string_view kVerificationGeneric =
    "ChatGPT model verification did not complete successfully. Check your connection and account, "
    "then try "
    "again. No model has been changed.";
inline constexpr std::string_view kAuthorizationNotVerified =
    "ChatGPT account authorization could not be verified. Reconnect that account in Settings and "
    "try again. "
    "Your model selection has not been changed.";
inline constexpr std::string_view kModelNotAvailable =
    "This model is not available through the connected ChatGPT account. Choose another model and "
    "verify it. "
    "Your saved provider and model have not been changed.";
// Used when renewed credentials could not be committed, whether the connection had changed or the
// store refused the write.
inline constexpr std::string_view kConnectionChangedOrUnsaved =
    "Account connection changed or could not be saved. Reconnect and verify the selected model "
    "again.";
inline constexpr std::string_view kConnectFailed =
    "Account connection failed. Reconnect in Settings and try again.";
inline constexpr std::string_view kConnectInvalidResponse =
    "Account connection returned an invalid response. Reconnect and try again.";
// The answer when the connecting task throws; the exception's own text is not shown.
inline constexpr std::string_view kConnectTaskFailed =
    "Account connection did not complete. Reconnect and try again.";

// Exact, case-sensitive match against the fixed list.
bool is_chatgpt_account_model(std::string_view model);

// One of the six fixed sentences, or the generic one.
std::string chatgpt_verification_message(const std::optional<std::string>& text);
// Reads the helper's reply, commits renewed credentials when the connection
// is still `before`, and answers {connectionId, model, verified}.
Result<nlohmann::json> finish_chatgpt_verification(std::string_view model,
                                                   const AccountConnection& before,
                                                   const nlohmann::json& reply);

// Blocks until the helper answers or its time limit passes, so call it from a thread that may
// wait.
Result<nlohmann::json> verify_chatgpt_model_in_account_scope(
    std::string_view model, const VerifiedAccountSnapshot& snapshot);
Result<void> connect_oauth_provider_in_account_scope(std::string_view provider,
                                                     const VerifiedAccountSnapshot& snapshot);
// Enters the current account's scope itself, so it needs no snapshot.
Result<void> delete_oauth_provider(std::string_view provider);

// The command entries.
Result<nlohmann::json> verify_chatgpt_model(std::string_view model);
Result<void> oauth_connect_provider(std::string_view provider);
// Leaves out the Codex provider unless its stored credentials are usable, even when the settings
// name it.
nlohmann::json list_oauth_providers();

}  // namespace qv::accounts
