#pragma once
// The plugin registry ~/.dravik/plugins/registry.json: which catalogue
// plugins are installed, their version and install time and which agents may
// use them. Loaded whole and saved whole by each catalogue command; a file
// that does not read counts as empty, but is moved aside before a save
// replaces it, so its entries are never lost unseen.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "util/json_record.hpp"
#include "util/result.hpp"

namespace qv::plugins {

struct RegistryEntry {
    std::string version;
    std::uint64_t installed_at = 0;
    bool enabled = false;
    std::string agent_access = "all";
    std::vector<std::string> agent_names;

    static const json::Record<RegistryEntry>& json_record();
};

struct PluginRegistry {
    std::uint32_t version = 1;
    // By id; written in id order so the file is stable.
    std::map<std::string, RegistryEntry> plugins;

    static const json::Record<PluginRegistry>& json_record();
};

// ~/.dravik, or "Cannot determine the user home directory.".
Result<std::filesystem::path> plugin_data_root();
Result<std::filesystem::path> plugin_registry_path();

// The registry in the file, else the empty one (version 1, no entries).
PluginRegistry load_plugin_registry();
// The text of a registry file, indented, with its final line feed.
std::string registry_text(const PluginRegistry& registry);
Result<void> save_plugin_registry(const PluginRegistry& registry);

}  // namespace qv::plugins
