/*
 * Maintains the provider lists in config.json together with the stored API keys they name. Changes
 * to either list go through one helper that adds or removes a name inside a config update. Reading
 * is lenient and yields an empty list where the config cannot be used. Separately, a replaceable
 * callback decides whether openai-codex stays in a list passed in for filtering.
 */
#include "settings/provider_lists.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/provider_env.hpp"
#include "settings/store.hpp"

namespace qv::settings {
namespace {

std::mutex g_codex_mu;
std::function<bool()> g_codex_connected;

Result<void> update_list(const char* member, std::string_view provider, bool add) {
    return update_config_object(member, [&](Json& doc) -> Result<void> {
        Json list = Json::array();
        // A missing member, or one that is not an array, is treated as an empty list and replaced
        // by the write below.
        if (auto it = doc.find(member); it != doc.end() && it->is_array()) list = *it;
        auto matches = [&](const Json& e) {
            // The type test must come first, since get_ref throws on a value that is not a string.
            // Items of other types therefore match no provider and are kept.
            return e.is_string() && e.get_ref<const std::string&>() == provider;
        };
        if (add) {
            bool present = false;
            for (const auto& e : list) present = present || matches(e);
            if (!present) list.push_back(std::string(provider));
        } else {
            // Removes every duplicate too: taking "a" out of ["a", "b", "a"] leaves ["b"].
            Json kept = Json::array();
            for (const auto& e : list)
                if (!matches(e)) kept.push_back(e);
            list = std::move(kept);
        }
        doc[member] = std::move(list);
        return {};
    });
}

}  // namespace

Result<void> save_provider_key(std::string_view provider, std::string_view key) {
    auto entry = credential_entry("api_key_" + std::string(provider));
    if (!entry) return err("Keychain error: " + entry.error());
    if (!key.empty()) {
        // A failed save returns before the list is touched, so no name is added for a key that was
        // not stored.
        if (auto r = entry->set_password(key); !r)
            return err("Failed to save provider key: " + r.error());
    } else {
        (void)entry->delete_credential();
    }
    // A cached OAuth answer must not outlive a key the user just changed.
    forget_oauth_api_key(provider);
    return update_list("providerKeys", provider, !key.empty());
}

std::vector<std::string> list_provider_keys() {
    std::vector<std::string> out;
    auto doc = load_config_value();
    if (!doc || !doc->is_object()) return out;
    auto it = doc->find("providerKeys");
    if (it == doc->end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

Result<void> update_oauth_provider_list(std::string_view provider, bool add) {
    return update_list("oauthProviders", provider, add);
}

void set_codex_connected_check(std::function<bool()> check) {
    std::lock_guard lock(g_codex_mu);
    g_codex_connected = std::move(check);
}

std::vector<std::string> filter_oauth_provider_list(std::vector<std::string> providers) {
    std::function<bool()> check;
    {
        std::lock_guard lock(g_codex_mu);
        // Copied under the lock and called after its release, so a check that itself calls
        // set_codex_connected_check does not deadlock.
        check = g_codex_connected;
    }
    std::vector<std::string> kept;
    for (auto& p : providers)
        if (p != "openai-codex" || (check && check())) kept.push_back(std::move(p));
    return kept;
}

}  // namespace qv::settings
