#pragma once
// A per-user local stream endpoint: on Linux a Unix domain socket with mode
// 0600. Reads wait at most a given time, and the client's closing (end of
// stream, a reset, a broken pipe) is a result of its own rather than an
// error. Errors are the system's text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::platform {

struct LocalRead {
    enum Kind { data, closed, timed_out, failed } kind = failed;
    std::size_t count = 0;  // bytes read, for `data`
    std::string error;      // the system's text, for `failed`
};

class LocalConnection {
  public:
    LocalConnection() = default;
    explicit LocalConnection(int fd) : fd_(fd) {}
    LocalConnection(LocalConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LocalConnection& operator=(LocalConnection&& other) noexcept;
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;
    ~LocalConnection() { close(); }

    bool is_open() const { return fd_ >= 0; }
    // The user id of the process at the other end, as the kernel recorded it.
    std::optional<std::uint32_t> peer_uid() const;
    // Up to `capacity` bytes, waiting at most `wait` for the first of them.
    LocalRead read(char* buffer, std::size_t capacity, std::chrono::milliseconds wait);
    // Every byte of `bytes`; a write that accepts nothing is a failure.
    Result<void> write_all(std::string_view bytes);
    // Ends both directions while the descriptor stays open: a read waiting on
    // another thread returns `closed` at once, later writes fail. Safe from
    // another thread as long as close() cannot run at the same time.
    void shut_down();
    void close();

  private:
    int fd_ = -1;
};

class LocalListener {
  public:
    // Binds and listens at `path`. A socket there that answers a connection
    // belongs to a live server and fails the call; one that refuses it is a
    // dead server's and is replaced. Any other kind of file is never removed.
    static Result<LocalListener> listen(const std::filesystem::path& path);

    LocalListener() = default;
    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    // Closes and removes the socket file while it is still the one we bound.
    ~LocalListener();

    const std::filesystem::path& path() const { return path_; }
    // Waits for the next client.
    Result<LocalConnection> accept();
    // Any thread: an accept() waiting now or later fails at once, so a
    // serving thread can be stopped and joined.
    void interrupt();

  private:
    void release();
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// The effective user id of this process.
std::uint32_t current_user_id();

}  // namespace qv::platform
