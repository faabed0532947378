#pragma once
// Catalogue packages: the manifest `plugin.json` of one package folder, read
// strictly by the shared record reader, and the checks that make a folder a
// package (supported format, a plain id equal to the folder's name, a
// SKILL.md payload).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"
#include "util/result.hpp"

namespace qv::plugins {

struct ConnectionField {
    std::string key;
    std::string label;
    std::string description;
    std::string placeholder;
    bool secret = false;

    static const json::Record<ConnectionField>& json_record();
};

struct PluginManifest {
    std::uint32_t schema_version = 0;
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::string category;
    std::string icon;
    std::string publisher;
    bool verified = false;
    bool featured = false;
    std::vector<std::string> permissions;
    std::vector<std::string> credentials;
    std::vector<ConnectionField> connection_fields;
    std::vector<std::string> platforms;
    std::vector<std::string> tags;

    static const json::Record<PluginManifest>& json_record();
};

// One or more characters, each a-z, 0-9 or a hyphen: never more than one
// path component, never "." or "..".
bool is_valid_plugin_id(std::string_view id);

// The text as one manifest; the reader's sentence with its position on failure.
Result<PluginManifest> parse_plugin_manifest(std::string_view text);

// `package_dir`/plugin.json read and checked; the first failing check's
// sentence. Writes nothing.
Result<PluginManifest> read_plugin_package(const std::filesystem::path& package_dir);

// The whole file as UTF-8 text; the system's explanation on failure.
Result<std::string> read_utf8_file(const std::filesystem::path& file);

}  // namespace qv::plugins
