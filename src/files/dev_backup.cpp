/*
 * Empties a data folder around its backup and copies trees with a filter. The two halves treat
 * errors in opposite ways: emptying carries on past each failure and reports none, while copying
 * stops at the first and returns its text, leaving what was copied so far in place. Emptying looks
 * at entries without following links; copying follows them and carries a set of folder ids through
 * the recursion to stay finite.
 */
#include "files/dev_backup.hpp"

#include "platform/tree_files.hpp"

#include <set>
#include <string_view>
#include <vector>

namespace qv::files {
namespace fs = std::filesystem;

namespace {

// " → " (U+2192), as the other tree copies write it.
constexpr std::string_view kCopyArrow = " \xE2\x86\x92 ";

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The second, entry-by-entry pass for a folder remove_all left behind.
void remove_dir_tree(const fs::path& dir) {
    std::error_code ec;
    // The entries are gathered before any is removed, because a directory iterator need not give a
    // steady view of a folder that changes under it.
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    for (const auto& e : entries) {
        std::error_code sec;
        auto st = e.symlink_status(sec);
        // Judged without following links, so a link to a folder is removed below and its target is
        // never entered.
        if (!sec && st.type() == fs::file_type::directory) {
            remove_dir_tree(e.path());
        } else {
            fs::remove(e.path(), sec);
        }
    }
    // Works only once the folder is empty; if an entry could not be removed, the folder stays too.
    fs::remove(dir, ec);
}

std::string copy_failure(const fs::path& from, const fs::path& to, const std::error_code& ec) {
    std::string s = "copy ";
    s += from.string();
    s += kCopyArrow;
    s += to.string();
    s += ": ";
    s += ec.message();
    return s;
}

// A link or file already at `to` gives way; a folder there does not.
void clear_non_directory(const fs::path& to) {
    std::error_code ec;
    auto st = fs::symlink_status(to, ec);
    if (!ec && (st.type() == fs::file_type::symlink || st.type() == fs::file_type::regular))
        fs::remove(to, ec);
}

}  // namespace

void walk_dev_backup_tree(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    for (const auto& e : entries) {
        // Only direct entries are spared: a "dev-backup" deeper down goes with the folder that
        // holds it.
        if (e.path().filename() == kDevBackupName) continue;
        std::error_code sec;
        auto st = e.symlink_status(sec);
        if (sec) continue;
        if (st.type() == fs::file_type::directory) {
            // remove_all gives up at its first failure. If the folder still stands afterwards, the
            // second pass takes each entry on its own, so one stubborn file does not save its
            // neighbours.
            fs::remove_all(e.path(), sec);
            std::error_code xec;
            if (fs::symlink_status(e.path(), xec).type() != fs::file_type::not_found && !xec)
                remove_dir_tree(e.path());
        } else {
            fs::remove(e.path(), sec);
        }
    }
}

namespace {

Result<void> copy_filtered(const fs::path& source, const fs::path& target,
                           std::set<platform::FileId>& entered) {
    // Entered before its contents are read, so a link to this folder from anywhere below is
    // already known. A folder without an id is copied without this guard.
    if (auto id = platform::file_id(source)) entered.insert(*id);
    std::error_code ec;
    // Made before the source is opened, so a source that cannot be read still leaves an empty
    // target.
    fs::create_directories(target, ec);
    if (ec) return err("mkdir " + target.string() + ": " + ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return err("readdir " + source.string() + ": " + ec.message());
    for (fs::directory_iterator end; it != end;) {
        const fs::directory_entry entry = *it;
        const std::string name = entry.path().filename().string();
        const fs::path to = target / entry.path().filename();
        // Skipping the backup's name lets a data folder be copied into its own "dev-backup"
        // without the copy taking in itself. Only the ending counts for the others: "a.tmp" is
        // left out, "a.tmp.txt" is copied.
        if (name != kDevBackupName && !ends_with(name, ".tmp") && !ends_with(name, ".lock")) {
            std::error_code sec;
            // Links are copied as what they point to; a broken link is left out.
            auto st = fs::status(entry.path(), sec);
            // A broken link reports a missing file and falls through to the default case; any
            // other error ends the copy.
            if (sec && sec != std::errc::no_such_file_or_directory) return err(sec.message());
            switch (st.type()) {
                case fs::file_type::directory: {
                    // Each folder once: a link back into the tree would never end.
                    auto id = platform::file_id(entry.path());
                    // Also means that of two links to one folder only the first one met is copied.
                    if (id && entered.count(*id)) break;
                    QV_TRY(copy_filtered(entry.path(), to, entered));
                    break;
                }
                case fs::file_type::regular:
                    // Never write through a link that stands at the target.
                    clear_non_directory(to);
                    fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
                    if (ec) return err(copy_failure(entry.path(), to, ec));
                    break;
                default:
                    // Pipes, sockets and devices are no backup content; copying
                    // a pipe would block.
                    break;
            }
        }
        it.increment(ec);
        // A failed increment turns the iterator into the end, so without this test a listing cut
        // short would pass for a complete copy.
        if (ec) return err(ec.message());
    }
    return {};
}

}  // namespace

Result<void> copy_dir_filtered(const fs::path& source, const fs::path& target) {
    std::set<platform::FileId> entered;
    return copy_filtered(source, target, entered);
}

std::string appdata_create_error_text(const std::error_code& error) {
    return "Failed to create appdata .dravik: " + error.message();
}

// Takes finished text, so a message from copy_dir_filtered fits in whole: "Failed to restore
// appdata .dravik: mkdir T: why".
std::string appdata_restore_error_text(const std::string& failure) {
    return "Failed to restore appdata .dravik: " + failure;
}

}  // namespace qv::files
