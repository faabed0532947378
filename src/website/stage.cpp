/*
 * Keeps the planned folders and files as one ordered list of entries and turns that list into
 * renames at commit. The calls have an order: open comes first, because staged files are written
 * under the folder it makes, and put_folder comes before put_file for files inside a new folder.
 * An entry with an empty staged path stands for a folder. Commit records in each entry what it
 * did, and undo reads those marks to go back. The destructor deletes the private folder with what
 * is left in it, including the old copies of replaced files.
 */
#include "website/stage.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/file_system.hpp"
#include "platform/private_files.hpp"
#include "settings/store.hpp"

namespace qv::website {

namespace fs = std::filesystem;

std::string system_text(const std::error_code& ec) { return ec.message(); }

namespace {

std::string random_suffix() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) s.push_back(kHex[rd() & 0xF]);
    return s;
}

}  // namespace

// "/srv/www/" becomes "/srv/www". A bare root has no relative path, so the loop stops there
// instead of running forever.
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

Result<std::string> read_site_bytes(const fs::path& path) {
    std::error_code ec;
    // Tested before opening, since on some systems a folder opens as a stream and fails only at
    // the first read.
    if (fs::is_directory(path, ec))
        return err(system_text(std::make_error_code(std::errc::is_a_directory)));
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(system_text(std::error_code(errno, std::system_category())));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(system_text(std::error_code(errno, std::system_category())));
    return data;
}

Result<std::optional<std::string>> read_site_text(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return err(system_text(std::make_error_code(std::errc::is_a_directory)));
    return settings::read_utf8_file(path);
}

SiteStage::~SiteStage() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

Result<void> SiteStage::open(const fs::path& output_dir) {
    const fs::path out = without_trailing_separator(output_dir);
    fs::path parent = out.parent_path();
    if (parent.empty()) parent = ".";
    fs::path dir = parent / ("." + out.filename().string() + ".build-" + random_suffix());
    if (auto r = platform::ensure_private_dir(dir); !r) return err("stage output: " + r.error());
    // Set only once the folder exists, so after a failed open the destructor has nothing to
    // remove.
    dir_ = std::move(dir);
    return ok();
}

Result<void> SiteStage::put_folder(const fs::path& target, const std::string& error_prefix) {
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (fs::exists(st) && !fs::is_directory(st))
        return err(error_prefix + system_text(std::make_error_code(std::errc::file_exists)));
    // Staging the same folder again adds no entry, and the first error prefix stays in force.
    for (const auto& e : entries_)
        if (e.target == target) return ok();
    entries_.push_back({target, {}, error_prefix, {}, false});
    return ok();
}

Result<void> SiteStage::put_file(const fs::path& target, std::string_view data,
                                 const std::string& error_prefix, bool private_file) {
    // A file lands only in a folder that exists or that this stage creates,
    // and never replaces a folder.
    std::error_code ec;
    const fs::path parent = target.parent_path();
    bool parent_ok = fs::is_directory(parent, ec);
    // Commit works in list order, so a folder staged earlier will exist by the time this file is
    // moved into it.
    for (const auto& e : entries_)
        if (e.staged.empty() && e.target == parent) parent_ok = true;
    if (!parent_ok)
        return err(error_prefix +
                   system_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    // Looks at the name itself without following links: a link to a folder is accepted here and
    // replaced as a link.
    if (fs::is_directory(fs::symlink_status(target, ec)))
        return err(error_prefix + system_text(std::make_error_code(std::errc::is_a_directory)));

    Entry* entry = nullptr;
    for (auto& e : entries_)
        if (!e.staged.empty() && e.target == target) entry = &e;
    if (!entry) {
        // Entries are never erased, so the list size gives each staged file a name of its own:
        // "new-0", "new-1" and so on.
        entries_.push_back(
            {target, dir_ / ("new-" + std::to_string(entries_.size())), error_prefix, {}, false});
        entry = &entries_.back();
    } else {
        // Staging a target again reuses its entry and place in the order; a failure at commit
        // still uses the first call's prefix.
        fs::remove(entry->staged, ec);
    }
    auto written = private_file ? platform::write_new_file_synced(entry->staged, data)
                                : platform::write_file_in_place(entry->staged, data);
    if (!written) return err(error_prefix + written.error());
    return ok();
}

Result<void> SiteStage::commit() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        std::error_code ec;
        if (e.staged.empty()) {
            // An existing folder stays unmarked, so undo will not try to remove it.
            if (fs::is_directory(e.target, ec)) continue;
            if (!fs::create_directory(e.target, ec) && ec) {
                undo(i);
                return err(e.error_prefix + system_text(ec));
            }
            e.placed = true;
            continue;
        }
        // Looked up again because the output folder may have changed since the file was staged.
        const auto st = fs::symlink_status(e.target, ec);
        if (fs::is_directory(st)) {
            undo(i);
            return err(e.error_prefix + system_text(std::make_error_code(std::errc::is_a_directory)));
        }
        if (fs::exists(st)) {
            fs::path aside = dir_ / ("old-" + std::to_string(i));
            fs::rename(e.target, aside, ec);
            if (ec) {
                undo(i);
                return err(e.error_prefix + system_text(ec));
            }
            e.moved_aside = std::move(aside);
        }
        fs::rename(e.staged, e.target, ec);
        if (ec) {
            std::error_code ignored;
            // Entry i is not marked as placed and undo(i) covers only the entries before it, so
            // its old file has to be put back here.
            if (!e.moved_aside.empty()) fs::rename(e.moved_aside, e.target, ignored);
            e.moved_aside.clear();
            undo(i);
            return err(e.error_prefix + system_text(ec));
        }
        e.placed = true;
    }
    return ok();
}

void SiteStage::undo(std::size_t placed_count) {
    // Runs backwards so that files leave a new folder before the folder itself, which fs::remove
    // deletes only when empty. A count of 3 visits entries 2, 1 and 0.
    for (std::size_t i = placed_count; i-- > 0;) {
        Entry& e = entries_[i];
        if (!e.placed) continue;
        std::error_code ec;
        fs::remove(e.target, ec);
        if (!e.moved_aside.empty()) fs::rename(e.moved_aside, e.target, ec);
        e.placed = false;
    }
}

}  // namespace qv::website
