#pragma once
// Language-model provider key variables, and the short-lived cache of keys
// taken from OAuth credentials (filled by the backend's key helper, emptied
// here when a provider's stored key or credentials change).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::settings {

// The variable that carries a provider's key, or none.
std::optional<std::string_view> provider_env_var(std::string_view provider);
// Whether `name` is one of the provider key variables (GEMINI_API_KEY included).
bool is_provider_env_var(std::string_view name);

// A cached answer for the provider while it lives: a key, or an empty text
// for a helper run that failed. None when nothing is cached.
std::optional<std::string> cached_oauth_api_key(std::string_view provider);
void cache_oauth_api_key(std::string_view provider, std::string key, std::chrono::milliseconds life);
// Drops the cached answer for a provider (new credentials were saved).
void forget_oauth_api_key(std::string_view provider);

}  // namespace qv::settings
