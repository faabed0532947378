#pragma once
// Language-model provider keys in a child's environment. Per provider the
// key is its own entry ("api_key_" + provider), else a short-lived key from
// its OAuth credentials (the bundle's key helper), else (configured provider
// only) the older "api_key".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::backend {

// Sets the key variables of the configured providers on `env`. Never fails.
void apply_llm_provider_env(platform::EnvList& env);

// A provider's OAuth credentials for the verified account, as the accounts
// module sees them, and the commit of renewed ones.
struct OAuthConnection {
    std::string credentials;
    std::string connection_id;
};
struct OAuthAccountHooks {
    // None: no verified account, no scope, or no credentials.
    std::function<std::optional<OAuthConnection>(std::string_view provider)> read;
    // False when the stored connection changed since `read`.
    std::function<bool(std::string_view provider, const OAuthConnection& read,
                       const std::string& new_credentials)>
        commit;
};
void set_oauth_account_hooks(OAuthAccountHooks hooks);

// A short-lived key for the provider, or none. Results are cached: a key for
// five minutes, a failed helper for one.
std::optional<std::string> fetch_oauth_api_key(std::string_view provider);

// Writes credentials for one helper run to a new file in the private staging
// folder ("dravik-oauth-<pid>-<ms>-<n>.json"); the caller removes it after
// the run. Fails with "Failed to stage account credentials".
Result<std::filesystem::path> stage_oauth_credentials(std::string_view text);

}  // namespace qv::backend
