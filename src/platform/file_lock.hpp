#pragma once
// An exclusive lock that holds across processes: an advisory lock on a lock
// file, taken by every process of ours that changes the file it guards.
#include <filesystem>
#include <memory>

#include "util/result.hpp"

namespace qv::platform {

class FileLock {
  public:
    // Waits until this process holds the lock on `lock_file`, creating the
    // file when missing (mode 0600; a link there is not followed). Its folder
    // must exist. The error is the system's text; the lock is then not held.
    static Result<FileLock> acquire(const std::filesystem::path& lock_file);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();  // releases the lock

  private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
