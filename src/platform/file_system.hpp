#pragma once
// The file-system calls the page's file commands need beyond std::filesystem:
// metadata with the folder identity and the write time to the nanosecond,
// folder listings that carry each entry's type, a rename that never replaces,
// and a plain in-place write. Errors are the system's text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::platform {

struct FileStatus {
    bool is_dir = false;
    bool is_link = false;  // only when links are not followed
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;  // since 1970, negative before it
    std::uint32_t modified_nanos = 0;   // 0 to 999,999,999, added to the seconds
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Metadata of `path`, the final link followed unless `follow_links` is false.
Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links = true);

// What a folder listing says an entry is, without asking for its metadata.
// `unknown` when the file system does not tell.
enum class EntryKind { unknown, directory, link, other };

struct DirEntry {
    std::string name;  // the raw name, as the file system holds it
    EntryKind kind = EntryKind::unknown;
};

struct DirListing {
    std::uint64_t device = 0;  // identity of the folder that was opened
    std::uint64_t inode = 0;
    std::vector<DirEntry> entries;  // listing order, without "." and ".."
};

// Opens `dir` (links followed) and reads its entries. A failure part-way ends
// the listing with what was read so far.
Result<DirListing> read_dir(const std::filesystem::path& dir);

struct RenameOutcome {
    enum State { renamed, target_exists, failed } state = failed;
    std::string reason;  // the system's text when failed
};

// Renames `from` to `to` unless something, a link included, already has the
// name `to`. Moves the entry itself: a link is moved as a link.
RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` or truncates it (a final link followed) and writes `data`,
// with no temporary file. A named pipe without a reader fails rather than
// waits. A failure may leave the file partly written.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view data);

}  // namespace qv::platform
