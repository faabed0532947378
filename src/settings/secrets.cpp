/*
 * Ties each secret setting to its config.json member, its credential store entry and its Config
 * member, and moves secrets still in config.json into the store. Lookup and migration walk the
 * same static table, so a new row is covered by both. The migration holds the file's lock from
 * load to save, so no other writer's change falls in between.
 */
#include "settings/secrets.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/store.hpp"

namespace qv::settings {

using config::Config;

const std::vector<SecretField>& secret_fields() {
    static const std::vector<SecretField> fields = {
        {"apiKey", kApiKeyEntry, &Config::api_key},
        {"cdpApiKeyName", kCdpApiKeyNameEntry, &Config::cdp_api_key_name},
        {"cdpApiKeyPrivateKey", kCdpApiKeyPrivateKeyEntry, &Config::cdp_api_key_private_key},
        {"imagegenPollinationsKey", "imagegen_pollinations_key",
         &Config::imagegen_pollinations_key},
        {"imagegenOpenaiKey", "imagegen_openai_key", &Config::imagegen_openai_key},
        {"imagegenGoogleKey", "imagegen_google_key", &Config::imagegen_google_key},
        {"imagegenNvidiaKey", "imagegen_nvidia_key", &Config::imagegen_nvidia_key},
        {"imagegenXaiKey", "imagegen_xai_key", &Config::imagegen_xai_key},
        {"imagegenHfKey", "imagegen_hf_key", &Config::imagegen_hf_key},
    };
    return fields;
}

const SecretField* find_secret_field(std::string_view key) {
    for (const auto& f : secret_fields())
        if (f.key == key) return &f;
    // A found pointer stays valid for the life of the program, because the table is static and
    // const; an unknown key gives null.
    return nullptr;
}

void move_file_secrets_to_store() {
    auto path = config_path();
    if (!path) return;
    SettingsFileLock lock(*path);
    auto value = load_config_for_update();
    if (!value || !value->is_object()) return;
    bool changed = false;
    for (const auto& f : secret_fields()) {
        auto it = value->find(f.key);
        if (it == value->end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        // An empty text has nothing to store, but its member is still removed below.
        if (!text.empty()) {
            auto entry = credential_entry(f.entry);
            Result<void> stored =
                entry ? entry->set_password(text) : Result<void>(err(entry.error()));
            if (!stored) {
                spdlog::warn("[settings] {} stays in config.json: secure storage refused it: {}",
                             f.key, stored.error());
                continue;
            }
        }
        // Erased only after the store took the value. The reference `text` points into this
        // element and is dead from here on.
        value->erase(it);
        changed = true;
    }
    if (!changed) return;
    if (auto saved = save_config_value(*value); !saved)
        spdlog::warn("[settings] could not remove secrets from config.json: {}", saved.error());
}

}  // namespace qv::settings
