/*
 * Answers from files on disk whether local workers may run and whether this computer runs them for
 * the active business. The second question first asks the first, then picks the business from
 * config.json, looks for a disconnect marker, and finally reads that business's connection file.
 * Missing files have a permissive default, while files that are present but unreadable or
 * malformed give an error. Nothing is cached between calls.
 */
#include "settings/runtime_mode.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "platform/user_dirs.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"

namespace qv::settings {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNoHome = "Home directory unavailable";

// Refused covers whatever is present but not a regular file, links and folders included, and paths
// whose status cannot be determined.
enum class Look { Missing, File, Refused };

// Looks at a path without following links: only a regular file counts.
Look look_at(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // Tested before `ec`, because symlink_status also sets `ec` for a missing path. In the other
    // order, a missing file would be refused.
    if (st.type() == fs::file_type::not_found) return Look::Missing;
    if (ec) return Look::Refused;
    if (st.type() != fs::file_type::regular) return Look::Refused;
    return Look::File;
}

std::optional<std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

// The id becomes part of a file name in read_active_business_connection. With no dot or slash
// allowed, it cannot name a path outside the folder.
bool valid_business_id(std::string_view id) {
    if (id.empty() || id.size() > 100) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<void> read_runtime_mode() {
    auto dir = platform::data_dir();
    if (!dir) return err(kNoHome);
    const fs::path file = *dir / "runtime-mode.json";
    switch (look_at(file)) {
        case Look::Missing:
            // Without a mode file, local workers are allowed.
            return {};
        case Look::Refused:
            return err("Cannot verify runtime mode; local workers are blocked");
        case Look::File:
            break;
    }
    auto text = read_all(file);
    if (!text || !json::is_valid_utf8(*text))
        return err("Cannot read runtime mode; local workers are blocked");
    auto value = json::parse_json(*text);
    if (!value) return err("Invalid runtime mode; local workers are blocked");
    // On a const value, operator[] needs an existing key, so `contains` has to come before it in
    // the test below.
    const json::Json& v = *value;
    // The float 1.0, the string "1" and a missing version are all refused.
    const bool version_ok = v.is_object() && v.contains("version") &&
                            v["version"].is_number_integer() && v["version"] == 1;
    if (!version_ok) return err("Invalid runtime mode version; local workers are blocked");
    const auto mode = v.find("mode");
    if (mode != v.end() && mode->is_string()) {
        if (*mode == "desktop") return {};
        if (*mode == "client-only")
            return err("This device is a remote client; local server workers are disabled");
    }
    // Reached when the mode is missing, is not a string, or is a word other than the two above.
    return err("Invalid runtime mode; local workers are blocked");
}

Result<std::optional<json::Json>> read_ownership_file(const fs::path& path) {
    switch (look_at(path)) {
        case Look::Missing:
            return std::optional<json::Json>{};
        case Look::Refused:
            return err("Cannot verify business worker ownership");
        case Look::File:
            break;
    }
    auto text = read_all(path);
    if (!text || !json::is_valid_utf8(*text)) return err("Cannot read business worker ownership");
    // A view into `text`, which must therefore outlive the parse. The loop strips repeated marks:
    // two in a row take six bytes off the front.
    std::string_view rest = *text;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (rest.substr(0, kBom.size()) == kBom) rest.remove_prefix(kBom.size());
    auto value = json::parse_json(rest);
    if (!value) return err("Invalid business worker ownership");
    return std::optional<json::Json>(std::move(value).value());
}

Result<bool> read_active_business_connection() {
    QV_TRY(read_runtime_mode());
    auto dir = platform::data_dir();
    if (!dir) return err(kNoHome);
    QV_TRY_ASSIGN(auto config, read_ownership_file(*dir / "config.json"));

    // Stays "default" when the config file is missing or holds no object, and when the selected id
    // is absent, null or empty.
    std::string id = "default";
    if (config && config->is_object()) {
        const auto it = config->find("activeBusinessId");
        if (it != config->end() && !it->is_null()) {
            if (!it->is_string()) return err("Invalid selected business");
            const auto& s = it->get_ref<const std::string&>();
            if (!s.empty()) {
                // Must be checked before the id is used to build the marker and connection paths.
                if (!valid_business_id(s)) return err("Invalid selected business");
                id = s;
            }
        }
    }

    const fs::path pilots = *dir / kPilotsFolder;
    std::error_code ec;
    const fs::file_status marker = fs::symlink_status(pilots / (id + ".disconnected"), ec);
    // The marker's content is not read: anything found at that path, even a folder or a link,
    // means disconnected. It takes precedence over the connection file, which is then not opened.
    if (marker.type() != fs::file_type::not_found) {
        if (ec) return err("Cannot verify business connection");
        return false;
    }

    QV_TRY_ASSIGN(auto connection, read_ownership_file(pilots / (id + ".json")));
    // With neither a marker nor a connection file, this computer runs the business's workers
    // itself.
    if (!connection) return true;
    const json::Json& c = *connection;
    const bool same = c.is_object() && c.contains("businessId") && c["businessId"].is_string() &&
                      c["businessId"].get_ref<const std::string&>() == id;
    // The file must name the business it was looked up for: shop-1.json holding the businessId
    // "shop-2" is an error, whatever its isHost says.
    if (!same) return err("Business host identity mismatch");
    // Only a real boolean is accepted; the string "true" or the number 1 is an error rather than a
    // guess.
    if (!c.contains("isHost") || !c["isHost"].is_boolean())
        return err("Invalid business host ownership");
    return c["isHost"].get<bool>();
}

}  // namespace qv::settings
