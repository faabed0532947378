#pragma once
// File facts and moves that whole-tree copies, backups and restores need
// beyond std::filesystem: a file's identity and a file written without
// following a link (the rename that never replaces is in file_system.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace qv::platform {

// Device and inode: two paths with equal ids are the same file or folder.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
    bool operator<(const FileId& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

// The id of what `path` names, links followed; none when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// A file opened for writing, created or truncated, mode 0644 less the umask.
// A link at the path is refused, never written through. Each failure also
// leaves the system's error code (in `why` for `open`, else in `error()`), so
// a caller can tell a full disk from other failures.
class WriteFile {
public:
    static Result<WriteFile> open(const std::filesystem::path& path, std::error_code* why = nullptr);
    WriteFile(WriteFile&& o) noexcept : fd_(o.fd_), error_(o.error_) { o.fd_ = -1; }
    WriteFile& operator=(WriteFile&&) = delete;
    ~WriteFile();
    Result<void> write(std::string_view bytes);
    // Flushes what was written to the disk.
    Result<void> sync();
    // Reports a failure of the final write-back.
    Result<void> close();
    const std::error_code& error() const { return error_; }

private:
    explicit WriteFile(int fd) : fd_(fd) {}
    Result<void> fail(int e);
    int fd_ = -1;
    std::error_code error_;
};

// While it lives, the calling thread converts multibyte text as UTF-8
// whatever the process locale says (archive names, for one).
class ThreadUtf8Text {
public:
    ThreadUtf8Text();
    ~ThreadUtf8Text();
    ThreadUtf8Text(const ThreadUtf8Text&) = delete;
    ThreadUtf8Text& operator=(const ThreadUtf8Text&) = delete;

private:
    void* utf8_ = nullptr;
    void* previous_ = nullptr;
};

}  // namespace qv::platform
