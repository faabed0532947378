/*
 * Keeps skill and social credentials in the credential store, records their names in config.json
 * and decides which names may be handed out or become a variable. Saving, reading and deleting all
 * build the entry name through entry_name from the same social test, so a change to that test or
 * to the prefixes moves where existing values are looked for. Saving stores the value first and
 * lists the key second. Listed keys and business ids are loaded from config.json on each call, not
 * cached.
 */
#include "settings/skill_credentials.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/provider_env.hpp"
#include "settings/runtime_mode.hpp"
#include "settings/store.hpp"
#include "util/unicode.hpp"

namespace qv::settings {
namespace {

constexpr std::array<std::string_view, 10> kSocialPrefixes = {
    "TWITTER_", "DISCORD_", "LINKEDIN_", "TELEGRAM_", "FACEBOOK_",
    "INSTAGRAM_", "YOUTUBE_", "TIKTOK_", "SPACES_", "GA4_"};

// Looser than the rule for variable names: a leading digit or underscore passes here, so "9KEY" is
// a valid credential key but is_settable_credential_env_name refuses it.
bool valid_key_chars(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

constexpr std::array<std::string_view, 8> kEmailAccountKeys = {
    "GMAIL_ADDRESS", "GMAIL_APP_PASSWORD", "OUTLOOK_EMAIL", "OUTLOOK_APP_PASSWORD",
    "IMAP_EMAIL",    "IMAP_PASSWORD",      "SMTP_HOST",     "SMTP_PORT"};

// The business id counts only for social keys: TWITTER_X for business b1 gives
// "skill_cred_business_b1_TWITTER_X", while WEATHER_API_KEY gives "skill_cred_WEATHER_API_KEY"
// whatever id is passed.
std::string entry_name(std::string_view key, std::string_view business_id, bool social) {
    if (social) return "skill_cred_business_" + std::string(business_id) + "_" + std::string(key);
    return "skill_cred_" + std::string(key);
}

std::string legacy_social_business_id() {
    if (auto value = load_config_value(); value && value->is_object()) {
        auto it = value->find("legacySocialCredentialBusinessId");
        if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace

// A rule separate from is_allowed_credential_key, which does not consult this list.
const std::vector<std::string_view>& withheld_credential_keys() {
    static const std::vector<std::string_view> keys = {
        "IMAP_EMAIL", "IMAP_PASSWORD", "IMAP_HOST", "IMAP_PORT", "SMTP_HOST", "SMTP_PORT",
        "DISCORD_BOT_TOKEN", "DISCORD_GUILD_ID", "DISCORD_HOST_ENABLED", "DISCORD_HOST_CHANNELS",
        "DISCORD_HOST_WELCOME_ENABLED", "DISCORD_HOST_WELCOME_MESSAGE",
        "DISCORD_HOST_MODERATION_ENABLED", "DISCORD_HOST_MENTION_ONLY", "DISCORD_HOST_COOLDOWN",
        "DISCORD_HOST_STATUS", "TELEGRAM_BOT_TOKEN", "TELEGRAM_HOST_ENABLED",
        "TELEGRAM_HOST_CHATS", "TELEGRAM_HOST_MENTION_ONLY", "TELEGRAM_HOST_COOLDOWN",
        "SERPER_API_KEY", "BRAVE_API_KEY", "BRAVE_SEARCH_API_KEY", "CPANEL_HOST", "CPANEL_USER",
        "CPANEL_SSH_KEY", "CPANEL_DOMAIN", "CPANEL_DOCROOT", "BREVO_API_KEY", "PLAID_CLIENT_ID",
        "PLAID_SECRET", "PLAID_ENV"};
    return keys;
}

const std::vector<std::string_view>& speech_credential_keys() {
    static const std::vector<std::string_view> keys = {"ELEVENLABS_API_KEY", "AZURE_SPEECH_KEY",
                                                       "AZURE_SPEECH_REGION"};
    return keys;
}

bool is_email_account_credential_key(std::string_view key) {
    return std::any_of(kEmailAccountKeys.begin(), kEmailAccountKeys.end(), [&](std::string_view k) {
        // For IMAP_EMAIL_work the name takes 10 characters, key[10] is "_" and the id is "work".
        // The size test comes first, so key[k.size()] is in range and a bare "IMAP_EMAIL_" with no
        // id fails.
        return key.size() > k.size() + 1 && key.starts_with(k) && key[k.size()] == '_' &&
               valid_business_id(key.substr(k.size() + 1));
    });
}

bool is_social_credential_key(std::string_view key) {
    return std::any_of(kSocialPrefixes.begin(), kSocialPrefixes.end(),
                       [&](std::string_view p) { return key.starts_with(p); });
}

std::vector<std::string> indexed_skill_credential_keys() {
    std::vector<std::string> keys;
    if (auto value = load_config_value(); value && value->is_object()) {
        auto it = value->find("skillCredKeys");
        if (it != value->end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_string()) keys.push_back(e.get<std::string>());
    }
    return keys;
}

// A speech key that is already listed keeps its stored position and is not added twice.
std::vector<std::string> skill_credential_keys() {
    std::vector<std::string> keys = indexed_skill_credential_keys();
    for (auto speech : speech_credential_keys())
        if (std::find(keys.begin(), keys.end(), speech) == keys.end())
            keys.emplace_back(speech);
    return keys;
}

bool is_allowed_credential_key(std::string_view key) {
    if (!valid_key_chars(key)) return false;
    // Speech and social keys pass without being listed; the remaining keys must appear in
    // skillCredKeys, so config.json is read only for those.
    const auto& speech = speech_credential_keys();
    if (std::find(speech.begin(), speech.end(), key) != speech.end()) return true;
    if (is_social_credential_key(key)) return true;
    auto listed = skill_credential_keys();
    return std::find(listed.begin(), listed.end(), key) != listed.end();
}

bool is_settable_credential_env_name(std::string_view name) {
    // The empty test must come before name[0] is read.
    if (name.empty() || name.size() > 128 || !(name[0] >= 'A' && name[0] <= 'Z')) return false;
    if (!valid_key_chars(name)) return false;
    for (std::string_view exact : {"PATH", "HOME", "BUNDLED_PYTHON", "TUNNEL_TOKEN"})
        if (name == exact) return false;
    for (std::string_view prefix : {"NODE_", "LD_", "QV_"})
        if (name.starts_with(prefix)) return false;
    return !is_provider_env_var(name);
}

std::string read_skill_credential(std::string_view key, std::string_view business_id) {
    bool social = is_social_credential_key(key);
    // Without a business there is no scoped entry to name, and the unscoped one may belong to
    // another business.
    if (social && business_id.empty()) return {};
    if (auto entry = credential_entry(entry_name(key, business_id, social))) {
        // An entry that reads successfully ends the search even when its text is empty. Deleting a
        // social key relies on this to keep the fallback below from answering.
        if (auto text = entry->get_password()) return std::move(text).value();
    }
    if (!social) return {};
    std::string legacy = legacy_social_business_id();
    // The unscoped value is given only to the one business named in config.json; for the others
    // the credential counts as absent.
    if (legacy.empty() || legacy != business_id) return {};
    return read_secret_or_empty("skill_cred_" + std::string(key));
}

Result<void> save_skill_credentials(std::string_view key, std::string_view value,
                                    std::optional<std::string_view> business_id) {
    if (!valid_key_chars(key) && !is_email_account_credential_key(key))
        return err(std::string(kCredentialNameText));
    // Only an absent id falls back to the active business. An id given as empty text is kept, and
    // a social key is then refused.
    std::string business = business_id ? std::string(*business_id) : active_business_id();
    bool social = is_social_credential_key(key);
    if (social && business.empty()) return err(std::string(kSelectBusinessText));
    auto entry = credential_entry(entry_name(key, business, social));
    if (!entry) return err("Keychain error: " + entry.error());
    // Stored before the key is listed, so a refused value leaves skillCredKeys untouched. If the
    // listing fails afterwards, the caller gets an error although the entry already holds the new
    // value.
    if (auto r = entry->set_password(value); !r) return err("Failed to save credential: " + r.error());
    {
        QV_TRY_ASSIGN(auto path, config_path_for_update());
        SettingsFileLock lock(path);
        // Loaded under the lock and saved before it is released, so a key listed by another writer
        // meanwhile is not dropped.
        QV_TRY_ASSIGN(Json doc, load_config_object_for_update("skillCredKeys"));
        Json list = Json::array();
        if (auto it = doc.find("skillCredKeys"); it != doc.end() && it->is_array()) list = *it;
        bool listed = false;
        for (const auto& e : list)
            if (e.is_string() && e.get_ref<const std::string&>() == key) listed = true;
        // Saving a new value for a listed key leaves config.json unwritten.
        if (!listed) {
            list.push_back(std::string(key));
            doc["skillCredKeys"] = std::move(list);
            QV_TRY(save_config_value(doc));
        }
    }
    if (auto dir = data_dir()) {
        std::error_code ec;
        // Runs on each successful save, whether or not the key was new. With the error_code form a
        // missing file or a failed removal does not fail the save.
        std::filesystem::remove(*dir / "live_creds.json", ec);
    }
    return {};
}

Result<void> delete_skill_credentials(std::string_view key,
                                      std::optional<std::string_view> business_id) {
    if (is_social_credential_key(key)) {
        std::string business = business_id ? std::string(*business_id) : active_business_id();
        // The business is resolved once and passed on, so this step and the legacy check below act
        // on the same one even if the active business changes. The key stays in skillCredKeys, or
        // is added to it.
        QV_TRY(save_skill_credentials(key, "", business));
        // The unscoped entry from before businesses would otherwise keep the
        // secret stored for the business it was moved to.
        if (std::string legacy = legacy_social_business_id(); !legacy.empty() && legacy == business) {
            if (auto entry = credential_entry("skill_cred_" + std::string(key)))
                (void)entry->delete_credential();
        }
        return {};
    }
    if (auto entry = credential_entry(entry_name(key, "", false))) (void)entry->delete_credential();
    QV_TRY_ASSIGN(auto path, config_path_for_update());
    SettingsFileLock lock(path);
    QV_TRY_ASSIGN(Json doc, load_config_object_for_update("skillCredKeys"));
    // Items that are not text are copied over as they are; only texts equal to the key are
    // dropped.
    Json kept = Json::array();
    if (auto it = doc.find("skillCredKeys"); it != doc.end() && it->is_array())
        for (const auto& e : *it)
            if (!(e.is_string() && e.get_ref<const std::string&>() == key)) kept.push_back(e);
    doc["skillCredKeys"] = std::move(kept);
    return save_config_value(doc);
}

std::string masked_credential(std::string_view value) {
    if (unicode::trim_white_space(value).empty()) return {};
    std::vector<size_t> starts;  // where each character begins
    for (size_t i = 0; i < value.size();) {
        starts.push_back(i);
        (void)unicode::next_code_point(value, i);
    }
    std::string out = "********";
    // Counts and cuts by character, not by byte, so a multi-byte character is never split.
    // "abcdefghijklmnop" has 16 characters, starts[12] is "m", and the result is "********mnop";
    // with 15 characters only the mask is returned.
    if (starts.size() >= 16) out += value.substr(starts[starts.size() - 4]);
    return out;
}

std::string read_tunnel_token() { return read_secret_or_empty("cloudflare_tunnel_token"); }
std::string read_team_refresh_token() { return read_secret_or_empty("team_supabase_refresh_token"); }

}  // namespace qv::settings
