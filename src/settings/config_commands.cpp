/*
 * Loads and saves the settings form, splitting each record between config.json and the credential
 * store. Saving sends the secrets to the store, blanks them in the record and merges the rest into
 * the file; loading reads the file and fills empty secrets from the store. The image settings take
 * a lighter path that reads only a few members and accepts a missing file. File access here takes
 * a `SettingsFileLock`, and each path also moves secrets still lying in the file to the store.
 */
#include "settings/config_commands.hpp"

#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "settings/credentials.hpp"
#include "settings/secrets.hpp"
#include "settings/store.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::settings {
namespace fs = std::filesystem;
using config::Config;

namespace {

// Stored settings that save_config merges into; the merge rules keep what
// the record does not own.
void merge_record(Json& stored, const Json& fresh) {
    // Without two objects there are no keys to merge, so the new value replaces the stored one
    // whole.
    if (!stored.is_object() || !fresh.is_object()) {
        stored = fresh;
        return;
    }
    // Removed before the merge because the page can clear this key: an old copy left in the file
    // would be moved back into the store at the end of the save.
    stored.erase("imagegenHfKey");
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        // The stored PIN hash stays as it is, whatever the record carries.
        if (it.key() == "pinHash") continue;
        // Setup can go from unfinished to finished but not back: with true stored, an incoming
        // false is skipped; with false, nothing or a non-boolean stored, it is written.
        if (it.key() == "setupCompleted" && !(it.value().is_boolean() && it.value().get<bool>())) {
            auto old = stored.find("setupCompleted");
            if (old != stored.end() && old->is_boolean() && old->get<bool>()) continue;
        }
        // Only keys present in `fresh` are written, so members of the file that the record does
        // not know survive a save.
        stored[it.key()] = it.value();
    }
}

}  // namespace

Result<std::string> save_config(Config record) {
    // Secrets go to the credential store and never reach the file.
    for (const auto& f : secret_fields()) {
        std::string& value = record.*f.member;
        auto entry = credential_entry(f.entry);
        if (value.empty()) {
            // The one key the page clears by sending it empty.
            if (f.key == "imagegenHfKey" && entry) (void)entry->delete_credential();
            continue;
        }
        // Folds a store entry that cannot be opened and a refused write into one result, so both
        // are logged the same way.
        Result<void> stored = entry ? entry->set_password(value) : Result<void>(err(entry.error()));
        if (!stored)
            spdlog::warn("[settings] {} not kept: secure storage refused it: {}", f.key,
                         stored.error());
        // Runs after a refusal too. The secret is then in neither place and the log line is the
        // only sign, as the save itself goes on.
        value.clear();
    }

    // Secrets stored above stay in the store even if a step from here on fails.
    QV_TRY_ASSIGN(auto path, config_path_for_update());
    // Held from the read to the end of the function; if it were released between reading and
    // writing, a change made by another holder in that gap would be overwritten.
    SettingsFileLock lock(path);
    auto loaded = load_config_for_update();
    if (!loaded) return err("Failed to write config file: " + loaded.error());
    Json stored = std::move(loaded).value();
    merge_record(stored, config::config_to_json_value(record));
    if (auto w = write_config_safely(path, json::write_pretty(stored)); !w)
        return err("Failed to write config file: " + w.error());
    // An older file may still hold secrets the page did not send again.
    move_file_secrets_to_store();
    return std::string("Config saved successfully");
}

Result<Config> load_config_record() {
    QV_TRY_ASSIGN(auto path, config_path());
    Config record;
    {
        SettingsFileLock lock(path);
        auto text = read_utf8_file(path);
        if (!text) return err("Failed to read config file: " + text.error());
        // The read worked but found no file. Here that is an error, worded like the system's own,
        // and no default record is made up.
        if (!*text)
            return err("Failed to read config file: " + std::generic_category().message(ENOENT));
        auto parsed = config::config_from_json_text(skip_byte_order_marks(**text));
        if (!parsed) return err("Failed to parse config: " + parsed.error());
        record = std::move(parsed).value();
        // Values the file still holds win over the store's; they move there.
        move_file_secrets_to_store();
    }
    // Runs after the file lock is released. Only empty members are filled, so a value read from
    // the file is not replaced.
    for (const auto& f : secret_fields()) {
        std::string& value = record.*f.member;
        if (value.empty()) value = read_secret_or_empty(f.entry);
    }
    return record;
}

Result<Json> get_config() {
    QV_TRY_ASSIGN(Config record, load_config_record());
    return config::config_to_json_value(record);
}

Result<Json> get_image_provider_settings() {
    QV_TRY_ASSIGN(auto path, config_path());
    // Stays an empty object when the file is missing, so the answer can still be built from the
    // credential store.
    Json file_value = Json::object();
    {
        SettingsFileLock lock(path);
        auto text = read_utf8_file(path);
        if (!text) return err("Saved image settings could not be read");
        if (*text) {
            auto parsed = json::parse_json(skip_byte_order_marks(**text));
            if (!parsed) return err("Saved image settings could not be parsed");
            file_value = std::move(parsed).value();
        }
    }
    move_file_secrets_to_store();
    static constexpr std::string_view kMembers[] = {
        "imagegenProvider",  "imagegenOpenaiModel", "imagegenPollinationsKey", "imagegenOpenaiKey",
        "imagegenGoogleKey", "imagegenNvidiaKey",   "imagegenXaiKey",
    };
    Json out = Json::object();
    for (auto member : kMembers) {
        std::string key(member);
        if (file_value.is_object()) {
            auto it = file_value.find(key);
            // A string in the file is taken as it is, even an empty one, and the store is then not
            // asked. The file was read before its secrets were moved, so a key just moved is still
            // answered from here.
            if (it != file_value.end() && it->is_string()) {
                out[key] = *it;
                continue;
            }
        }
        // Members that are not secrets have no store to fall back on and are left out, as are keys
        // whose entry cannot be opened or read.
        if (const auto* secret = find_secret_field(member)) {
            auto entry = credential_entry(secret->entry);
            if (!entry) continue;
            auto stored = entry->read();
            if (stored && *stored) out[key] = **stored;
        }
    }
    return out;
}

}  // namespace qv::settings
