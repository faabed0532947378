/*
 * Implements the developer and support commands on top of the platform and file helpers. Restoring
 * and resetting work on the same two folders, the data directory and the roaming one from
 * appdata_dir, and restoring is refused outside developer mode. The device description is read
 * from system files at each call, with fallbacks for what is absent. Text and links coming from
 * the page are cut or checked before they are used.
 */
#include "shell_commands/dev_support.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/lifecycle_log.hpp"
#include "files/dev_backup.hpp"
#include "platform/env.hpp"
#include "platform/opener.hpp"
#include "platform/system_info.hpp"
#include "platform/user_dirs.hpp"
#include "shell_commands/lines.hpp"
#include "util/json_reader.hpp"

#ifndef QV_APP_VERSION
// Used when the build does not define the version itself; support_device_info then reports 0.0.0.
#define QV_APP_VERSION "0.0.0"
#endif

namespace qv::shell_commands {
namespace fs = std::filesystem;

namespace {

constexpr size_t kDiagnosticMaxChars = 4000;

// True when the path exists and its status can be read. Links are followed, so a link to a missing
// target counts as absent, as does a path whose status gives an error.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Empty when the file cannot be opened or holds nothing; callers take an empty string as "not
// known".
std::string read_first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return std::string(trim_unicode(line));
}

// PRETTY_NAME of os-release, unquoted.
std::string distribution_name() {
    // The first file that opens decides: if it has no PRETTY_NAME line the result is empty and the
    // second file is not tried.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "PRETTY_NAME=";
            if (line.rfind(key, 0) != 0) continue;
            std::string v = line.substr(key.size());
            // Strips one matching pair of quotes: "Name 1" in double or single quotes becomes Name
            // 1. The size test keeps a lone quote character, which is both front and back, from
            // being taken for a pair.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            return std::string(trim_unicode(v));
        }
        return {};
    }
    return {};
}

// Chosen by the preprocessor, so it names what the program was built for and not the machine it
// runs on.
const char* built_architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

// The cut keeps whole characters: the text is UTF-8 from the page.
std::string first_chars(const std::string& s, size_t max_chars) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With max_chars = 1
        // and the bytes C3 A9 61, C3 is counted, A9 is skipped, and the cut falls at 61, keeping
        // both bytes of the first character.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return s.substr(0, i);
        ++chars;
    }
    return s;
}

bool has_openable_scheme(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return false;
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

bool is_dev_mode() {
    auto v = platform::get_env("DRAVIK_DEV");
    return v && *v == "1";
}

std::optional<fs::path> appdata_dir() {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / ".dravik";
}

// Restores the data directory first and the roaming folder second. The steps are not undone on
// failure, so an error about the second folder leaves the first one already restored.
Result<void> dev_restore_config() {
    if (!is_dev_mode()) return err("Dev mode not enabled");
    auto data = platform::data_dir();
    if (!data) return err("Cannot determine home directory");
    const fs::path backup = *data / files::kDevBackupName;
    if (!metadata_readable(backup)) return err("No dev backup found");

    // A "home" folder inside the backup marks the newer layout, which keeps the two folders'
    // copies apart as "home" and "appdata".
    const fs::path home_copy = backup / "home";
    if (!metadata_readable(home_copy)) {
        // The older layout: the backup is the data directory's copy itself.
        auto copied = files::copy_dir_filtered(backup, *data);
        if (!copied) return err("Failed to restore legacy dev backup: " + copied.error());
    } else {
        std::error_code ec;
        fs::create_directories(*data, ec);
        if (ec) return err("Failed to create home .dravik: " + ec.message());
        files::walk_dev_backup_tree(*data);
        auto copied = files::copy_dir_filtered(home_copy, *data);
        if (!copied) return err("Failed to restore home .dravik: " + copied.error());
    }

    const fs::path appdata_copy = backup / "appdata";
    auto appdata = appdata_dir();
    // The roaming part is optional: without a copy of it, or without a known roaming folder, the
    // restore ends here as a success.
    if (!metadata_readable(appdata_copy) || !appdata) return {};
    std::error_code ec;
    fs::create_directories(*appdata, ec);
    if (ec) return err(files::appdata_create_error_text(ec));
    files::walk_dev_backup_tree(*appdata);
    auto copied = files::copy_dir_filtered(appdata_copy, *appdata);
    if (!copied) return err(files::appdata_restore_error_text(copied.error()));
    return {};
}

// Needs no developer mode. An unknown data directory is an error, but folders that do not exist
// are passed over, so a call with nothing to reset succeeds.
Result<void> reset_app_data() {
    auto data = platform::data_dir();
    if (!data) return err("Cannot determine home directory");
    if (metadata_readable(*data)) files::walk_dev_backup_tree(*data);
    if (auto appdata = appdata_dir(); appdata && metadata_readable(*appdata))
        files::walk_dev_backup_tree(*appdata);
    return {};
}

SupportDeviceInfo collect_support_device_info() {
    SupportDeviceInfo info;
    info.platform = std::string(platform::platform_name());
    const std::string distribution = distribution_name();
    const std::string kernel = read_first_line("/proc/sys/kernel/osrelease");
    // With distribution "Name 1" and kernel "6.1.0" this gives "Name 1 (kernel 6.1.0)"; when just
    // one is known it stands alone.
    if (!distribution.empty() && !kernel.empty()) {
        info.os_version = distribution + " (kernel " + kernel + ")";
    } else if (!kernel.empty()) {
        info.os_version = "kernel " + kernel;
    } else if (!distribution.empty()) {
        info.os_version = distribution;
    } else {
        info.os_version = "unknown";
    }
    // The machine name uname reports; the build's own architecture when the
    // kernel does not publish it.
    info.architecture = read_first_line("/proc/sys/kernel/arch");
    if (info.architecture.empty()) info.architecture = built_architecture();
    info.app_version = QV_APP_VERSION;
    return info;
}

void frontend_diagnostic_log(const std::string& message) {
    const std::string cut = first_chars(message, kDiagnosticMaxChars);
    std::string line = "[frontend-diagnostic] " + cut + "\n";
    // The line is built first and written in one call, so its prefix, text and line feed are
    // handed over together.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    // Parses the cut text, not the full message: an object whose closing brace lies beyond the
    // 4000 characters no longer parses and stays on standard error only. Plain text and other
    // kinds of object also end here without an error.
    auto value = json::parse_json(cut);
    if (!value || !value->is_object()) return;
    auto kind = value->find("kind");
    if (kind == value->end() || !kind->is_string() || kind->get<std::string>() != "ui-lifecycle")
        return;
    // The object is moved out whole, so the log receives all of its fields, "kind" included.
    lifecycle::append_lifecycle_event("ui-lifecycle", std::move(value).value());
}

Result<void> open_url(const std::string& url) {
    // Other schemes (file:, custom handlers) would let a page start local
    // programs or open local files.
    if (!has_openable_scheme(url))
        return err("Failed to open URL: only http, https and mailto links can be opened");
    auto opened = platform::open_path(fs::path(url));
    if (!opened) return err("Failed to open URL: " + opened.error());
    return {};
}

}  // namespace qv::shell_commands
