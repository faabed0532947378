/*
 * Reads and writes the Markdown texts in the data directory and serves personality presets from
 * two places: the user's presets folder and the application's resources. This code keeps nothing
 * in memory between calls; the data directory is looked up each time. Seeding the user's folder
 * happens only through presets_dir. Reading a single preset does not seed, but looks in the user's
 * folder first and in the resources second.
 */
#include "settings/personality.hpp"

#include <system_error>

#include "platform/opener.hpp"
#include "settings/store.hpp"
#include "util/owner_only.hpp"

namespace qv::settings {
namespace fs = std::filesystem;

namespace {

Result<std::string> save_text(const char* file, std::string_view content, const char* write_error,
                              const char* done) {
    QV_TRY_ASSIGN(auto dir, data_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to create .dravik directory: " + ec.message());
    // Whole or not at all: a crash never leaves half a text behind.
    if (auto w = write_file_atomically(dir / file, content); !w)
        return err(write_error + w.error());
    return std::string(done);
}

// Follows links, so a link whose target is gone counts as absent. A status error is not reported.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Compares ASCII ranges by hand, so the result does not depend on the locale. "../x" fails at its
// first dot.
bool is_preset_name(std::string_view name) {
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Best effort: a preset that cannot be copied is skipped without a report. A preset the user
// deleted comes back at the next call, because only its absence is checked.
void seed_presets(const fs::path& user_presets, const fs::path& resource_presets) {
    std::error_code ec;
    if (!fs::is_directory(resource_presets, ec)) return;
    fs::directory_iterator it(resource_presets, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path dest = user_presets / source.filename();
        // Separate from `ec`, which ends the loop: trouble with one file must not stop the others
        // from being copied.
        std::error_code e;
        // Never overwrite: whatever the user has there stays.
        if (fs::exists(fs::symlink_status(dest, e))) continue;
        // The extension is compared exactly, so "calm.MD" is not copied. Subfolders are skipped as
        // well.
        if (!fs::is_regular_file(source, e) || source.extension() != ".md") continue;
        if (fs::copy_file(source, dest, fs::copy_options::none, e))
            (void)util::make_owner_only(dest);
    }
}

}  // namespace

Result<std::string> save_personality(std::string_view content) {
    return save_text("personality.md", content,
                     "Failed to write personality file: ", "Personality saved");
}

Result<std::string> save_user_profile(std::string_view content) {
    return save_text("user-profile.md", content,
                     "Failed to write user profile: ", "User profile saved");
}

Result<std::string> load_personality() {
    QV_TRY_ASSIGN(auto dir, data_dir());
    const fs::path file = dir / "personality.md";
    std::error_code ec;
    (void)fs::status(file, ec);
    // status also sets `ec` for a missing file, so a personality that was never saved loads as
    // empty text rather than as an error.
    if (ec) return std::string();
    auto text = read_utf8_file(file);
    if (!text) return err("Failed to read personality file: " + text.error());
    return text->value_or(std::string());
}

Result<std::string> get_user_profile() {
    QV_TRY_ASSIGN(auto dir, data_dir());
    auto text = read_utf8_file(dir / "user-profile.md");
    // Unlike load_personality, a failed read and an absent text give the same error here.
    if (!text || !*text) return err("Profile not found");
    return std::move(**text);
}

Result<std::string> presets_dir(const std::optional<fs::path>& resources) {
    QV_TRY_ASSIGN(auto dir, data_dir());
    const fs::path presets = dir / "presets";
    std::error_code ec;
    fs::create_directories(presets, ec);
    if (ec) return err("Failed to create presets directory: " + ec.message());
    if (resources) seed_presets(presets, *resources / "presets");
    return presets.string();
}

Result<std::string> read_preset_personality(std::string_view name,
                                            const std::optional<fs::path>& resources) {
    // Letters, digits and hyphens only, so the name can never leave the folder.
    if (!is_preset_name(name)) return err("Invalid preset name");
    QV_TRY_ASSIGN(auto dir, data_dir());
    const std::string file = std::string(name) + ".md";
    const fs::path user = dir / "presets" / file;
    // The user's copy wins over the bundled one. If it exists but reading it fails, that error is
    // returned instead of falling back to the bundled text.
    if (exists_at(user)) {
        auto text = read_utf8_file(user);
        if (!text) return err("Failed to read preset: " + text.error());
        if (*text) return std::move(**text);
    }
    if (resources) {
        const fs::path bundled = *resources / "presets" / file;
        if (exists_at(bundled)) {
            auto text = read_utf8_file(bundled);
            if (!text) return err("Failed to read bundled preset: " + text.error());
            if (*text) return std::move(**text);
        }
    }
    return err("Preset '" + std::string(name) + "' not found");
}

Result<std::string> open_presets_folder(const std::optional<fs::path>& resources) {
    // Creates and seeds the folder first, so the opener is handed a path that exists.
    QV_TRY_ASSIGN(auto folder, presets_dir(resources));
    if (auto opened = platform::open_path(folder); !opened)
        return err("Could not open presets folder: " + opened.error());
    return folder;
}

}  // namespace qv::settings
