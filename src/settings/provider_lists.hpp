#pragma once
// The provider lists of config.json: `providerKeys` (providers with a stored
// API key) and `oauthProviders` (providers with stored OAuth credentials).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::settings {

// Stores (or, for an empty key, deletes) the provider's key and updates
// `providerKeys`.
Result<void> save_provider_key(std::string_view provider, std::string_view key);
// The text items of `providerKeys` in stored order, duplicates kept.
std::vector<std::string> list_provider_keys();
Result<void> update_oauth_provider_list(std::string_view provider, bool add);

// Whether openai-codex is connected for the verified account; installed by
// the accounts module. Without one it counts as not connected.
void set_codex_connected_check(std::function<bool()> check);
std::vector<std::string> filter_oauth_provider_list(std::vector<std::string> providers);

}  // namespace qv::settings
