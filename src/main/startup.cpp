/*
 * Prepares the command line, the data folder and the browser arguments before the application
 * exists. The folder migration tries a rename first and falls back to move_tree, which goes entry
 * by entry and leaves behind what it could not move.
 */
#include "main/startup.hpp"

#include <algorithm>
#include <system_error>

#include "platform/user_dirs.hpp"
#include "util/file_presence.hpp"
#include "util/owner_only.hpp"

namespace qv::startup {
namespace fs = std::filesystem;

bool wants_frontend_check(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kVerifyOption) != args.end();
}

using util::exists_no_follow;

void move_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path src = it->path();
        const fs::path dst = to / src.filename();
        auto st = it->symlink_status(ec);
        if (ec) {
            // The loop's condition tests ec, so a leftover error would end the walk at this entry.
            ec.clear();
            continue;
        }
        // Kept apart from ec, so one entry that fails does not stop the rest.
        std::error_code step;
        if (st.type() == fs::file_type::directory) {
            move_tree(src, dst);
            fs::remove(src, step);  // only succeeds once everything inside moved
        } else if (st.type() == fs::file_type::symlink) {
            fs::copy_symlink(src, dst, step);
            if (!step) fs::remove(src, step);
        } else {
            fs::copy_file(src, dst, fs::copy_options::overwrite_existing, step);
            if (!step) fs::remove(src, step);
        }
    }
    std::error_code last;
    // Removes only an empty folder, so entries that failed to move keep it in place.
    fs::remove(from, last);
}

void migrate_data_directory(std::ostream& out, std::ostream& err) {
    auto home = platform::profile_dir();
    if (!home) return;
    const fs::path old_dir = *home / ".tovin";
    const fs::path new_dir = *home / ".dravik";
    // An existing new folder is left alone, so its contents are not mixed with the old ones.
    if (!exists_no_follow(old_dir) || exists_no_follow(new_dir)) return;
    std::error_code ec;
    fs::rename(old_dir, new_dir, ec);
    if (!ec) {
        out << "[migrate] Moved ~/.tovin -> ~/.dravik\n" << std::flush;
        return;
    }
    err << "[migrate] Failed to rename .tovin -> .dravik: " << ec.message() << '\n' << std::flush;
    move_tree(old_dir, new_dir);
}

void make_data_directory_private() {
    if (auto data = platform::data_dir()) (void)util::create_owner_only_dirs(*data);
}

// An unset or blank value gives the switch alone, "--a" gives "--a" followed by a space and the
// switch, and a value that already contains the switch gives none.
std::optional<std::string> browser_arguments_update(const std::optional<std::string>& current) {
    const std::string value = current.value_or("");
    if (value.find(kVideoDecodeSwitch) != std::string::npos) return std::nullopt;
    const auto first = value.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::string(kVideoDecodeSwitch);
    return value + " " + kVideoDecodeSwitch;
}

}  // namespace qv::startup
