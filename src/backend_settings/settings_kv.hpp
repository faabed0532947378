#pragma once
// The backend's key-value store of settings texts. Keys that begin with
// "qv_gamification:" belong to the Team account named after the prefix and
// are read or written only while that account is the verified one; the check
// comes first and a refusal calls no backend.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::backend_settings {

inline constexpr std::string_view kAccountBoundPrefix = "qv_gamification:";

// The account id a key is bound to (possibly empty), or none for a free key.
std::optional<std::string_view> bound_account_of(std::string_view key);

// The stored text, or an empty text when the backend holds no text for it.
Result<std::string> get_gamification_setting(const std::string& key);
Result<void> set_gamification_setting(const std::string& key, const std::string& value);

}  // namespace qv::backend_settings
