/*
 * Turns a package folder into a checked manifest. read_plugin_package() reads the text with
 * read_utf8_file(), has parse_plugin_manifest() map it through the JSON records, and then applies
 * the rules on version, id, folder name and payload. Parsing alone does not apply those rules, so
 * a caller that parses a marker itself must compare the id itself. The file reader also serves the
 * plugin registry.
 */
#include "plugins/manifest.hpp"

#include <system_error>

#include "platform/bounded_read.hpp"
#include "util/text.hpp"

namespace qv::plugins {
namespace fs = std::filesystem;
using json::field;
using json::Presence;

namespace {
// Manifests and registries are a few kilobytes; this only stops a runaway file.
constexpr std::uint64_t kMaxFileBytes = 16ull * 1024 * 1024;
}  // namespace

const json::Record<ConnectionField>& ConnectionField::json_record() {
    // Built on the first call and shared from then on; the language makes that first build happen
    // once even with several threads.
    static const json::Record<ConnectionField> r(
        "ConnectionField", {
                               field<&ConnectionField::key>("key"),
                               field<&ConnectionField::label>("label"),
                               field<&ConnectionField::description>("description"),
                               field<&ConnectionField::placeholder>("placeholder"),
                               field<&ConnectionField::secret>("secret"),
                           });
    return r;
}

const json::Record<PluginManifest>& PluginManifest::json_record() {
    // This one table serves reading plugin.json, writing the ownership marker and the manifest
    // part of the catalogue list, so a changed key changes all three. A `platforms` list left
    // empty means every platform to is_compatible().
    static const json::Record<PluginManifest> r(
        "PluginManifest",
        {
            field<&PluginManifest::schema_version>("schemaVersion"),
            field<&PluginManifest::id>("id"),
            field<&PluginManifest::name>("name"),
            field<&PluginManifest::description>("description"),
            field<&PluginManifest::version>("version"),
            field<&PluginManifest::category>("category"),
            field<&PluginManifest::icon>("icon"),
            field<&PluginManifest::publisher>("publisher"),
            field<&PluginManifest::verified>("verified"),
            field<&PluginManifest::featured>("featured"),
            field<&PluginManifest::permissions>("permissions"),
            field<&PluginManifest::credentials>("credentials"),
            field<&PluginManifest::connection_fields>("connectionFields", Presence::Defaulted),
            field<&PluginManifest::platforms>("platforms", Presence::Defaulted),
            field<&PluginManifest::tags>("tags"),
        });
    return r;
}

bool is_valid_plugin_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        // "mail-2" passes; "Mail" fails at its first letter, and dots, slashes and bytes beyond
        // ASCII fail as well. A hyphen may stand anywhere.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<PluginManifest> parse_plugin_manifest(std::string_view text) {
    return json::from_json_text<PluginManifest>(text);
}

Result<std::string> read_utf8_file(const fs::path& file) {
    QV_TRY_ASSIGN(platform::BoundedRead read, platform::read_file_capped(file, kMaxFileBytes));
    // The size is tested before the encoding, so an oversized file is reported as such and not as
    // bad text.
    if (read.too_large) return err("the file is larger than 16 MB");
    if (!text::is_valid_utf8(read.bytes)) return err("stream did not contain valid UTF-8");
    return std::move(read.bytes);
}

// The checks run from format to content, and the first failure decides the message. Nothing about
// the id is relied on until it has passed the id rule.
Result<PluginManifest> read_plugin_package(const fs::path& package_dir) {
    const fs::path manifest_path = package_dir / "plugin.json";
    auto text = read_utf8_file(manifest_path);
    if (!text) return err("Failed to read " + manifest_path.string() + ": " + text.error());
    auto manifest = parse_plugin_manifest(*text);
    if (!manifest)
        return err("Invalid plugin manifest " + manifest_path.string() + ": " + manifest.error());
    const PluginManifest& m = *manifest;
    if (m.schema_version != 1)
        return err("Plugin " + m.id + " uses an unsupported manifest version.");
    if (!is_valid_plugin_id(m.id)) return err("Plugin id '" + m.id + "' is invalid.");
    // The folder's own name: "a/b/" has none, as the system sees it.
    const std::string folder = package_dir.has_filename() ? package_dir.filename().string() : "";
    // Installing joins the id to the catalogue path to find the package, so the two names must
    // agree. A path ending in a separator has no file name and is refused.
    if (folder.empty() || !text::is_valid_utf8(folder) || folder != m.id)
        return err("Plugin folder and manifest id do not match for " + m.id + ".");
    std::error_code ec;
    // A link to a regular file passes here, and an error while looking counts as a missing
    // payload.
    if (!fs::is_regular_file(package_dir / "SKILL.md", ec))
        return err("Plugin " + m.id + " has no SKILL.md payload.");
    return manifest;
}

}  // namespace qv::plugins
