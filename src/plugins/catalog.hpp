#pragma once
// The plugin catalogue: packages among the application's resources that the
// user installs as skills of ~/.dravik/skills, each with an ownership marker
// and a registry entry. Four page commands: list, install, remove and the
// agent access of an installed plugin.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugins/manifest.hpp"
#include "plugins/registry.hpp"
#include "util/result.hpp"

namespace qv::router {
class CommandTable;
}

namespace qv::plugins {

// One package as the page sees it: the manifest's fifteen keys, then what
// the registry, the platform and the credential store say of it.
struct CatalogPluginInfo {
    PluginManifest manifest;
    bool installed = false;
    std::optional<std::string> installed_version;
    bool enabled = false;
    bool compatible = false;
    std::vector<std::string> compatibility_notes;
    bool connected = false;
    std::vector<std::string> missing_credentials;
    std::string agent_access = "all";
    std::vector<std::string> agent_names;
};

// plugins-catalog in the resource folder, the working folder or its parent.
Result<std::filesystem::path> plugin_catalog_dir();

// Compatible when `platforms` is empty or names this build's platform.
bool is_compatible(const PluginManifest& m);
std::string compatibility_note(const PluginManifest& m);

Result<std::vector<CatalogPluginInfo>> list_catalog_plugins();
Result<void> install_catalog_plugin(const std::string& id);
Result<void> remove_catalog_plugin(const std::string& id);
Result<void> set_catalog_plugin_agent_access(const std::string& id, const std::string& access,
                                             const std::vector<std::string>& names);

void register_commands(router::CommandTable& t);

}  // namespace qv::plugins

namespace qv::json {
template <>
struct Encoder<plugins::CatalogPluginInfo> {
    static void write(Writer& w, const plugins::CatalogPluginInfo& v);
    static Json to_value(const plugins::CatalogPluginInfo& v);
};
}  // namespace qv::json
