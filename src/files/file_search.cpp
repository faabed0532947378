#include "files/file_search.hpp"

#include <set>
#include <utility>

#include "util/json_utf8.hpp"
#include "util/unicode.hpp"

namespace qv::files {

namespace {

// Folders compared byte for byte, so "Build" is walked and "build" is not.
bool is_skipped_folder(std::string_view name) {
    static constexpr std::string_view kSkipped[] = {
        "node_modules", ".git",  "target",      "dist",         "dist-ui",
        "build",        ".venv", "__pycache__", "bundled-node", "skills-bundled"};
    for (auto s : kSkipped)
        if (name == s) return true;
    return false;
}

struct Pending {
    std::string path;  // raw bytes, built from the root as given
    size_t depth;      // the root is 0
};

}  // namespace

std::vector<FsEntry> search(const std::string& root, std::string_view query) {
    std::vector<FsEntry> hits;
    if (!is_folder(root)) return hits;
    const std::string needle = unicode::to_lower(query);
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;  // device, inode
    std::vector<Pending> stack{{root, 0}};

    while (!stack.empty() && hits.size() < kMaxSearchHits) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        auto listing = platform::read_dir(folder.path);
        if (!listing) continue;
        // Reached again through a link: its entries were examined already.
        if (!entered.emplace(listing->device, listing->inode).second) continue;
        for (auto& entry : listing->entries) {
            if (!entry.name.empty() && entry.name[0] == '.') continue;
            std::string path = join_path(folder.path, entry.name);
            // The listing's type decides for plain entries; only links and
            // entries of unknown type need their metadata to tell a folder.
            bool is_dir = entry.kind == platform::EntryKind::directory;
            std::optional<platform::FileStatus> status;
            if (entry.kind == platform::EntryKind::link ||
                entry.kind == platform::EntryKind::unknown) {
                auto st = platform::file_status(path);
                if (st) status = *st;
                is_dir = st && st->is_dir;
            }
            if (is_dir && is_skipped_folder(entry.name)) continue;
            std::string name = json::to_valid_utf8(entry.name);
            if (unicode::to_lower(name).find(needle) != std::string::npos) {
                if (!status) {
                    auto st = platform::file_status(path);
                    if (st) status = *st;
                    // Gone or unreadable since it was listed: it matches as a
                    // non-folder and is not entered.
                    is_dir = st && st->is_dir;
                }
                FsEntry hit;
                hit.name = std::move(name);
                hit.is_dir = is_dir;
                hit.path = json::to_valid_utf8(path);
                if (status) hit.modified_unix = modified_millis(*status);
                hits.push_back(std::move(hit));
                if (hits.size() >= kMaxSearchHits) break;
            }
            if (is_dir && folder.depth + 1 <= kMaxSearchDepth)
                stack.push_back({std::move(path), folder.depth + 1});
        }
    }
    sort_entries(hits, /*folders_first=*/false);
    return hits;
}

}  // namespace qv::files
