/*
 * Reads and writes settings texts through staged backend calls, each after check_key has let the
 * key pass: a free key goes straight through, an account-bound one only when its account is
 * accepted.
 */
#include "backend_settings/settings_kv.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/envelope.hpp"
#include "backend/staging.hpp"

namespace qv::backend_settings {
namespace {

Result<void> check_key(std::string_view key) {
    if (auto account = bound_account_of(key))
        return accounts::require_verified_account_id(*account);
    return {};
}

}  // namespace

std::optional<std::string_view> bound_account_of(std::string_view key) {
    // Byte for byte: a key that differs only in case is a free key.
    if (key.size() < kAccountBoundPrefix.size() ||
        key.substr(0, kAccountBoundPrefix.size()) != kAccountBoundPrefix)
        return std::nullopt;
    // The prefix alone gives an empty id, which still counts as bound and goes to the account
    // check.
    return key.substr(kAccountBoundPrefix.size());
}

Result<std::string> get_gamification_setting(const std::string& key) {
    QV_TRY(check_key(key));
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api_staged("settings-kv-get", {key}));
    QV_TRY_ASSIGN(nlohmann::json data, backend::parse_api_reply(reply));
    // A null or number reply also reads as empty, so a missing key and a stored empty text look
    // alike.
    return data.is_string() ? data.get<std::string>() : std::string();
}

Result<void> set_gamification_setting(const std::string& key, const std::string& value) {
    QV_TRY(check_key(key));
    QV_TRY_ASSIGN(std::string reply, backend::run_node_api_staged("settings-kv-set", {key, value}));
    QV_TRY(backend::parse_api_reply(reply));
    return {};
}

}  // namespace qv::backend_settings
