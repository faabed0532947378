/*
 * Stores which plugins are installed, with their versions and agent access, as one JSON file in
 * the user's data folder. Callers load the whole registry, change their copy and save it whole.
 * Loading never reports an error: whatever cannot be read comes back as an empty registry. Saving
 * makes up for that by moving an unreadable file aside before the new one takes its place.
 */
#include "plugins/registry.hpp"

#include <chrono>
#include <iostream>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/file_system.hpp"
#include "platform/user_dirs.hpp"
#include "plugins/manifest.hpp"
#include "util/utc_time.hpp"

namespace qv::plugins {
namespace fs = std::filesystem;
using json::field;
using json::Presence;

const json::Record<RegistryEntry>& RegistryEntry::json_record() {
    static const json::Record<RegistryEntry> r(
        "RegistryEntry",
        {
            field<&RegistryEntry::version>("version"),
            field<&RegistryEntry::installed_at>("installedAt"),
            field<&RegistryEntry::enabled>("enabled"),
            field<&RegistryEntry::agent_access>("agentAccess", Presence::Defaulted),
            field<&RegistryEntry::agent_names>("agentNames", Presence::Defaulted),
        });
    return r;
}

const json::Record<PluginRegistry>& PluginRegistry::json_record() {
    static const json::Record<PluginRegistry> r("PluginRegistry",
                                                {
                                                    field<&PluginRegistry::version>("version"),
                                                    field<&PluginRegistry::plugins>("plugins"),
                                                });
    return r;
}

// Only builds the path; the folder need not exist yet, and saving or installing creates it.
Result<fs::path> plugin_data_root() {
    auto home = platform::profile_dir();
    if (!home) return err("Cannot determine the user home directory.");
    return *home / ".dravik";
}

Result<fs::path> plugin_registry_path() {
    QV_TRY_ASSIGN(fs::path root, plugin_data_root());
    return root / "plugins" / "registry.json";
}

namespace {

// The registry in the file at `path`, or the reason it yields none.
Result<PluginRegistry> read_registry_file(const fs::path& path) {
    // The error is either the file reader's or the JSON reader's, so a missing file and a damaged
    // one both arrive here as a failure.
    QV_TRY_ASSIGN(std::string text, read_utf8_file(path));
    return json::from_json_text<PluginRegistry>(text);
}

// "20261217T090503Z": sortable and free of characters some file systems refuse.
std::string utc_stamp() {
    const std::string full = util::rfc3339_utc(std::chrono::system_clock::now());
    std::string out;
    // The first 19 characters of "2026-12-17T09:05:03Z" end with the seconds. Without hyphens and
    // colons they become "20261217T090503", and the Z is put back below.
    for (char c : full.substr(0, 19))
        if (c != '-' && c != ':') out += c;
    return out + "Z";
}

// A registry file that is there but does not read still holds what the user
// installed: it goes aside under a name of its own before a save replaces it.
Result<void> keep_unreadable_registry(const fs::path& path) {
    std::error_code ec;
    // No file means nothing to keep. A link is not followed or kept either; the later rename acts
    // on the name itself.
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return {};
    if (read_registry_file(path)) return {};
    const std::string base = path.string() + ".corrupt-" + utc_stamp();
    // Two saves within one second share a stamp, so a taken name leads to "-1", "-2" and so on up
    // to "-999". A rename that fails for another reason ends the search at once.
    for (int n = 0; n < 1000; ++n) {
        const fs::path aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        auto moved = platform::rename_no_replace(path, aside);
        if (moved.state == platform::RenameOutcome::renamed) {
            std::cerr << "Plugin registry did not read; kept it as " << aside.string() << "\n";
            return {};
        }
        if (moved.state == platform::RenameOutcome::failed)
            return err("Failed to keep the unreadable plugin registry: " + moved.reason);
    }
    return err("Failed to keep the unreadable plugin registry: too many earlier copies");
}

}  // namespace

// An empty result can mean a first run, no home folder or a damaged file, and the caller cannot
// tell which.
PluginRegistry load_plugin_registry() {
    auto path = plugin_registry_path();
    if (!path) return {};
    auto read = read_registry_file(*path);
    if (!read) return {};
    return std::move(read).value();
}

std::string registry_text(const PluginRegistry& registry) {
    return json::to_json_text(registry, json::Style::Pretty) + "\n";
}

// The new text is complete on disk under a temporary name before the old file is touched. A
// failure before the final rename therefore never leaves a half-written registry under the real
// name.
Result<void> save_plugin_registry(const PluginRegistry& registry) {
    QV_TRY_ASSIGN(fs::path path, plugin_registry_path());
    if (!path.has_parent_path()) return err("Invalid plugin registry path.");
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to create plugin registry: " + ec.message());
    // In the same folder as the target, so the rename stays within one file system.
    const fs::path tmp = dir / "registry.json.tmp";
    const std::string text = registry_text(registry);
    // A stale temporary file, or a link planted under its name, goes first:
    // the new one is created fresh and never written through a link.
    if (fs::symlink_status(tmp, ec).type() != fs::file_type::not_found) {
        // Removes a link itself, not what it points to. A folder with content under this name
        // makes the save fail.
        fs::remove(tmp, ec);
        if (ec) return err("Failed to write plugin registry: " + ec.message());
    }
    if (auto w = platform::write_new_file_synced(tmp, text); !w)
        return err("Failed to write plugin registry: " + w.error());
    // Stops the save if the unreadable file cannot be moved aside, since the rename below would
    // destroy it.
    QV_TRY(keep_unreadable_registry(path));
    // Only picks the wording of the error. It is asked after the step above, because a file just
    // moved aside leaves nothing to replace.
    const bool replacing = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    if (auto r = platform::rename_synced(tmp, path); !r)
        return err((replacing ? "Failed to replace plugin registry: "
                              : "Failed to commit plugin registry: ") +
                   r.error());
    return {};
}

}  // namespace qv::plugins
