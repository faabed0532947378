// The catalogue commands. Every id is checked by the id rule before it
// becomes part of a path, and the skill folder and its marker count only as
// a real folder and a real file: a link under either name is treated as a
// skill the user made, so no command writes or deletes through it.
#include <chrono>
#include <system_error>

#include "app/command.hpp"
#include "plugins/catalog.hpp"
#include "plugins/skill_files.hpp"
#include "util/unicode.hpp"

namespace qv::plugins {
using namespace router;
namespace fs = std::filesystem;

namespace {

// Installed skills are recognised by this file name. With another name, folders already installed
// would count as custom skills.
constexpr std::string_view kMarkerName = ".dravik-plugin.json";
constexpr std::string_view kInvalidId = "Invalid plugin id.";
constexpr std::string_view kCatalogOnly =
    "Quorvel will only remove plugins installed through the catalog.";

// The link itself is examined, not its target. A missing entry gives not_found, while a failed
// look gives none, which the callers treat neither as free nor as a folder of ours.
fs::file_type entry_type(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 here instead of wrapping round to a huge unsigned number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The highest folder on the way to `dir` that does not exist yet; empty when
// `dir` exists.
fs::path first_missing(const fs::path& dir, const fs::path& stop) {
    fs::path top;
    // Climbs from `dir` and remembers the last missing folder. With `stop` present but no "skills"
    // in it, "skills/abc" gives "skills"; with "skills" present it gives "skills/abc". `stop`
    // itself is never returned, so an undo cannot remove the data root.
    for (fs::path p = dir; p != stop && p.has_relative_path(); p = p.parent_path()) {
        if (entry_type(p) != fs::file_type::not_found) break;
        top = p;
    }
    return top;
}

// Replaced whole, never written through a link planted under the name.
Result<void> copy_skill(const fs::path& from, const fs::path& skill_dir) {
    // SKILL.md is the only file taken from the package; anything else in it stays in the
    // catalogue.
    if (auto c = copy_skill_file(from, skill_dir, "SKILL.md"); !c)
        return err("Failed to install plugin skill: " + c.error());
    return {};
}

}  // namespace

// Serves first installs and repeats alike. A repeat replaces SKILL.md and the marker, renews the
// version and time, and turns the plugin on again, but keeps the agents chosen for it. The package
// and the target are checked before anything is written.
Result<void> install_catalog_plugin(const std::string& id) {
    if (!is_valid_plugin_id(id)) return err(std::string(kInvalidId));
    QV_TRY_ASSIGN(fs::path catalog, plugin_catalog_dir());
    const fs::path package = catalog / id;
    std::error_code ec;
    if (!fs::is_directory(package, ec))
        return err("Plugin '" + id + "' was not found in the catalog.");
    QV_TRY_ASSIGN(PluginManifest manifest, read_plugin_package(package));
    if (!is_compatible(manifest))
        return err(manifest.name + " is not compatible with this operating system.");
    QV_TRY_ASSIGN(fs::path root, plugin_data_root());
    const fs::path skill_dir = root / "skills" / id;
    const fs::path marker = skill_dir / kMarkerName;

    const fs::file_type there = entry_type(skill_dir);
    // Two states may go on: nothing at the path, or a real folder with a regular marker file. A
    // plain file, a link or a folder without the marker is refused.
    if (there != fs::file_type::not_found &&
        (there != fs::file_type::directory || entry_type(marker) != fs::file_type::regular))
        return err("A custom skill named '" + id +
                   "' already exists. Rename it before installing this plugin.");

    // What a first install creates goes again when it cannot finish, so a
    // half-made folder never blocks the next try as a "custom skill".
    const fs::path made = first_missing(skill_dir, root);
    // `made` has to be worked out before this call, since afterwards no folder is missing. On a
    // repeat install it is empty, and undo() then deletes nothing.
    fs::create_directories(skill_dir, ec);
    if (ec) return err("Failed to create plugin directory: " + ec.message());
    auto undo = [&](std::string e) -> Result<void> {
        if (!made.empty()) {
            std::error_code rm_ec;
            // A failure to clean up is dropped, so the caller hears the error that stopped the
            // install.
            fs::remove_all(made, rm_ec);
        }
        return err(std::move(e));
    };
    if (auto c = copy_skill(package / "SKILL.md", skill_dir); !c) return undo(c.error());
    // The marker holds the whole manifest, because removal parses it again and compares its id.
    const std::string marker_text = json::to_json_text(manifest, json::Style::Pretty) + "\n";
    if (auto w = replace_skill_file(skill_dir, kMarkerName, marker_text); !w)
        return undo("Failed to write plugin marker: " + w.error());

    PluginRegistry registry = load_plugin_registry();
    RegistryEntry entry;
    entry.version = manifest.version;
    entry.installed_at = now_seconds();
    entry.enabled = true;
    // Read the old entry before insert_or_assign replaces it, or the agent choice would be lost.
    if (auto it = registry.plugins.find(id); it != registry.plugins.end()) {
        entry.agent_access = it->second.agent_access;
        entry.agent_names = it->second.agent_names;
    }
    registry.plugins.insert_or_assign(id, std::move(entry));
    return save_plugin_registry(registry);
}

// The folder goes first and the registry entry after it. If the deletion fails, the plugin stays
// listed as installed; if only the save fails, a second call finds no folder and drops the entry
// by the branch below.
Result<void> remove_catalog_plugin(const std::string& id) {
    if (!is_valid_plugin_id(id)) return err(std::string(kInvalidId));
    QV_TRY_ASSIGN(fs::path root, plugin_data_root());
    const fs::path skill_dir = root / "skills" / id;
    const fs::file_type there = entry_type(skill_dir);
    if (there == fs::file_type::not_found) {
        // The folder went by other means: the entry alone is left to drop, or
        // the list would show the plugin installed for ever.
        PluginRegistry registry = load_plugin_registry();
        // With neither folder nor entry there is nothing to remove, and the call fails instead of
        // reporting success.
        if (registry.plugins.erase(id) == 0) return err(std::string(kCatalogOnly));
        return save_plugin_registry(registry);
    }
    const fs::path marker = skill_dir / kMarkerName;
    if (there != fs::file_type::directory || entry_type(marker) != fs::file_type::regular)
        return err(std::string(kCatalogOnly));
    auto text = read_utf8_file(marker);
    if (!text) return err(std::string(kCatalogOnly));
    auto manifest = parse_plugin_manifest(*text);
    if (!manifest) return err("The plugin ownership marker is invalid; no files were removed.");
    // A folder "notes" whose marker names "mail" is left alone: the marker must vouch for this
    // very folder.
    if (manifest->id != id)
        return err("The plugin ownership marker does not match; no files were removed.");
    std::error_code ec;
    // Deletes everything in the folder, including files added after the install.
    fs::remove_all(skill_dir, ec);
    if (ec) return err("Failed to remove plugin: " + ec.message());
    PluginRegistry registry = load_plugin_registry();
    registry.plugins.erase(id);
    return save_plugin_registry(registry);
}

// Changes an existing entry and never creates one. The names are stored with either access value,
// and "selected" with an empty list is accepted.
Result<void> set_catalog_plugin_agent_access(const std::string& id, const std::string& access,
                                             const std::vector<std::string>& names) {
    if (!is_valid_plugin_id(id)) return err(std::string(kInvalidId));
    if (access != "all" && access != "selected")
        return err("Agent access must be 'all' or 'selected'.");
    PluginRegistry registry = load_plugin_registry();
    auto it = registry.plugins.find(id);
    if (it == registry.plugins.end())
        return err("Install the plugin before assigning it to agents.");
    it->second.agent_access = access;
    // The given names replace the earlier ones; they are not merged. Names are trimmed and blank
    // ones dropped, but duplicates stay: {" a ", "", "a"} is stored as {"a", "a"}.
    it->second.agent_names.clear();
    for (const auto& n : names) {
        const std::string_view trimmed = unicode::trim_white_space(n);
        if (!trimmed.empty()) it->second.agent_names.emplace_back(trimmed);
    }
    return save_plugin_registry(registry);
}

// The handlers only fetch arguments and pass them on; the checks on their values are in the
// functions above, which therefore hold for direct callers too.
void register_commands(CommandTable& t) {
    t.add("list_catalog_plugins", Kind::Sync, [](Invocation&) -> Result<Answer> {
        QV_TRY_ASSIGN(auto list, list_catalog_plugins());
        return record_reply(list);
    });
    t.add("install_catalog_plugin", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        return as_null(install_catalog_plugin(id));
    });
    t.add("remove_catalog_plugin", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        return as_null(remove_catalog_plugin(id));
    });
    t.add("set_catalog_plugin_agent_access", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // All three arguments are fetched before the call, so one that cannot be read ends the
        // command with the registry untouched.
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("id"));
        QV_TRY_ASSIGN(auto access, inv.arg<std::string>("agentAccess"));
        QV_TRY_ASSIGN(auto names, inv.arg<std::vector<std::string>>("agentNames"));
        return as_null(set_catalog_plugin_agent_access(id, access, names));
    });
}

}  // namespace qv::plugins
