/*
 * Builds the page's list of catalogue plugins and its JSON form. The list starts from the
 * catalogue folder and one loaded copy of the registry, reads each package folder, and joins its
 * manifest with the registry entry, the platform check and the credential store. Packages that
 * fail their checks are reported on stderr and left out. The encoder at the end writes manifest
 * and status as one flat object, so the two share a single set of keys.
 */
#include "plugins/catalog.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "app/resources.hpp"
#include "platform/system_info.hpp"
#include "settings/skill_credentials.hpp"
#include "settings/store.hpp"
#include "util/unicode.hpp"

namespace qv::plugins {
namespace fs = std::filesystem;

// The order of the candidates is the order of preference. Without a readable working folder only
// the resource folder is tried.
Result<fs::path> plugin_catalog_dir() {
    std::vector<fs::path> candidates;
    if (auto res = app::resource_dir()) candidates.push_back(*res / "plugins-catalog");
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        candidates.push_back(cwd / "plugins-catalog");
        candidates.push_back(cwd / ".." / "plugins-catalog");
    }
    // An error from the check counts as "not a folder", so the search goes on to the next
    // candidate.
    for (const auto& c : candidates)
        if (fs::is_directory(c, ec)) return c;
    return err("The bundled plugin catalog could not be found.");
}

// The names are compared byte for byte: "Linux" in a manifest does not match "linux".
bool is_compatible(const PluginManifest& m) {
    const std::string_view here = platform::platform_name();
    return m.platforms.empty() ||
           std::find(m.platforms.begin(), m.platforms.end(), here) != m.platforms.end();
}

std::string compatibility_note(const PluginManifest& m) {
    if (is_compatible(m)) return "Compatible with " + std::string(platform::platform_name());
    // An empty list was answered above as compatible, so at least one name follows. {"macos",
    // "windows"} gives "Requires macos, windows".
    std::string note = "Requires ";
    for (std::size_t i = 0; i < m.platforms.size(); ++i) note += (i ? ", " : "") + m.platforms[i];
    return note;
}

namespace {

// The credential keys of the manifest that hold nothing but white space. The
// values are looked at here and nowhere else.
std::vector<std::string> missing_credentials(const PluginManifest& m) {
    std::vector<std::string> missing;
    for (const auto& key : m.credentials) {
        const std::string business = settings::active_business_id();
        const std::string value = settings::read_skill_credential(key, business);
        if (unicode::trim_white_space(value).empty()) missing.push_back(key);
    }
    return missing;
}

CatalogPluginInfo info_for(PluginManifest m, const PluginRegistry& registry) {
    CatalogPluginInfo info;
    if (auto it = registry.plugins.find(m.id); it != registry.plugins.end()) {
        info.installed = true;
        info.installed_version = it->second.version;
        info.enabled = it->second.enabled;
        info.agent_access = it->second.agent_access;
        info.agent_names = it->second.agent_names;
    }
    info.compatible = is_compatible(m);
    info.compatibility_notes = {compatibility_note(m)};
    info.missing_credentials = missing_credentials(m);
    // A manifest that asks for no credentials counts as connected, installed or not.
    info.connected = info.missing_credentials.empty();
    // The move comes last because the calls above still read `m`.
    info.manifest = std::move(m);
    return info;
}

}  // namespace

Result<std::vector<CatalogPluginInfo>> list_catalog_plugins() {
    QV_TRY_ASSIGN(fs::path catalog, plugin_catalog_dir());
    const PluginRegistry registry = load_plugin_registry();
    std::error_code ec;
    fs::directory_iterator it(catalog, ec);
    if (ec) return err("Failed to read plugin catalog: " + ec.message());
    std::vector<CatalogPluginInfo> list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure while stepping through the folder ends the list early; the packages read so
        // far are still returned.
        if (ec) break;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec) || kind_ec) continue;
        auto manifest = read_plugin_package(it->path());
        if (!manifest) {
            std::cerr << "Skipping invalid plugin package: " << manifest.error() << "\n";
            continue;
        }
        list.push_back(info_for(std::move(manifest).value(), registry));
    }
    // Featured plugins come first, then names by byte value, so "Zeta" stands before "alpha".
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.manifest.featured != b.manifest.featured) return a.manifest.featured;
        return a.manifest.name < b.manifest.name;  // byte order
    });
    return list;
}

}  // namespace qv::plugins

namespace qv::json {

void Encoder<plugins::CatalogPluginInfo>::write(Writer& w, const plugins::CatalogPluginInfo& v) {
    const auto& record = plugins::PluginManifest::json_record();
    w.begin_object();
    // The manifest's keys come from its own record, so a field added there appears here too; it
    // must not reuse a key written below.
    for (std::size_t i = 0; i < record.size(); ++i) {
        w.key(record[i].key);
        record[i].write(w, v.manifest);
    }
    w.key("installed");
    w.boolean(v.installed);
    w.key("installedVersion");
    Encoder<std::optional<std::string>>::write(w, v.installed_version);
    w.key("enabled");
    w.boolean(v.enabled);
    w.key("compatible");
    w.boolean(v.compatible);
    w.key("compatibilityNotes");
    Encoder<std::vector<std::string>>::write(w, v.compatibility_notes);
    w.key("connected");
    w.boolean(v.connected);
    w.key("missingCredentials");
    Encoder<std::vector<std::string>>::write(w, v.missing_credentials);
    w.key("agentAccess");
    w.string(v.agent_access);
    w.key("agentNames");
    Encoder<std::vector<std::string>>::write(w, v.agent_names);
    w.end_object();
}

Json Encoder<plugins::CatalogPluginInfo>::to_value(const plugins::CatalogPluginInfo& v) {
    // Going through the text keeps the key list in write() alone; value() relies on that text
    // being valid JSON.
    return parse_json(to_json_text(v)).value();
}

}  // namespace qv::json
