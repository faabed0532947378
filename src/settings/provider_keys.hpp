#pragma once
// Language-model provider keys: the entry "api_key_" + provider, and the
// list `providerKeys` in config.json that says which entries exist.
#include <string_view>

#include "util/result.hpp"

namespace qv::settings {

// Deletes the provider's entry (failures ignored) and every string equal to
// the provider from `providerKeys`.
Result<void> delete_provider_key(std::string_view provider);

}  // namespace qv::settings
