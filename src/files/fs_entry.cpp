/*
 * Supplies the entries that folder listings and searches return, their sort order, and the text
 * rules for joining and splitting paths. The path helpers work on characters alone and never touch
 * the disk. The three existence checks each ask platform::file_status afresh, so two calls in a
 * row can see different states.
 */
#include "files/fs_entry.hpp"

#include <algorithm>
#include <numeric>

#include "util/json_record.hpp"
#include "util/unicode.hpp"

namespace qv::files {

const json::Record<FsEntry>& FsEntry::json_record() {
    using R = FsEntry;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const json::Record<R> r("FsEntry", {
                                                  json::field<&R::name>("name"),
                                                  json::field<&R::is_dir>("is_dir"),
                                                  json::field<&R::path>("path"),
                                                  json::field<&R::modified_unix>("modified_unix"),
                                              });
    return r;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder gets no slash, since "/" in front would turn a relative name into one below
    // the root.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::int64_t> modified_millis(const platform::FileStatus& st) {
    if (st.modified_seconds < 0) return std::nullopt;
    // The nanoseconds are cut, not rounded: 12 s and 345678901 ns give 12345.
    return st.modified_seconds * 1000 + static_cast<std::int64_t>(st.modified_nanos / 1000000);
}

void sort_entries(std::vector<FsEntry>& entries, bool folders_first) {
    // One lower-case key per entry, not two per comparison.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(unicode::to_lower(e.name));
    // Positions are sorted instead of the entries, so that keys[i] still belongs to entries[i]
    // throughout the sort.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (folders_first && entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];  // char_traits<char> compares as unsigned bytes
    });
    std::vector<FsEntry> sorted;
    sorted.reserve(entries.size());
    // Each position occurs once in the order, so no entry is moved from twice.
    for (size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::optional<std::string> file_name_of(std::string_view path) {
    std::string_view p = without_trailing_slashes(path);
    // A path of slashes only has been trimmed to "/" by now, so "///" has no name either.
    if (p.empty() || p == "/") return std::nullopt;
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

bool path_exists(const std::string& path) {
    return platform::file_status(path).ok();
}

bool is_folder(const std::string& path) {
    auto st = platform::file_status(path);
    return st && st->is_dir;
}

bool is_file(const std::string& path) {
    auto st = platform::file_status(path);
    return st && !st->is_dir;
}

}  // namespace qv::files
