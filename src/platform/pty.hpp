#pragma once
// A child process on a pseudo-terminal: we keep the terminal's master end
// and a handle on the process itself, so a kill can never reach a process
// that later took the same id.
//
// Thread use: one reader, one writer and one controlling thread (resize,
// kill, close) may use the same PtyChild at once. close_master() wakes a
// blocked read or write, which then reports the end of the stream.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::platform {

struct PtySpawnOptions {
    // An absolute path to the executable; it is also argv[0].
    std::filesystem::path program;
    std::vector<std::string> args;
    EnvList env;
    std::optional<std::filesystem::path> cwd;
    std::uint16_t columns = 120;
    std::uint16_t rows = 32;
};

class PtyChild {
  public:
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;
    // Closes the master; the process is left alone.
    ~PtyChild();

    std::uint32_t pid() const { return pid_; }

    // Up to `size` bytes of the terminal's output; 0 at the end of the
    // stream (every slave end closed, or the master closed by us).
    Result<std::size_t> read(char* buffer, std::size_t size);
    // Every byte to the terminal's input. Fails once the master is closed.
    Result<void> write_all(std::string_view data);
    Result<void> resize(std::uint16_t columns, std::uint16_t rows);
    // SIGKILL to the process alone. Success when it has already ended.
    Result<void> kill();
    // Closes our end of the terminal: the programs on it get a hang-up.
    void close_master();
    // Blocks until the process has ended, runs `ended` (the id still names
    // the dead process then, so nothing can have taken it), and reaps it.
    // Calls after the first return at once.
    void wait_exit(const std::function<void()>& ended = {});

  private:
    friend Result<std::shared_ptr<PtyChild>> spawn_pty(const PtySpawnOptions& options);
    PtyChild(int master, int pidfd, int wake, std::uint32_t pid);
    // Waits for `events` on the master; false when the master was closed.
    bool wait_master(short events);

    struct Shared;
    std::unique_ptr<Shared> s_;
    const std::uint32_t pid_;
};

// Starts the program on a new pseudo-terminal of the given size. The error
// is the system's description ("No such file or directory").
Result<std::shared_ptr<PtyChild>> spawn_pty(const PtySpawnOptions& options);

}  // namespace qv::platform
