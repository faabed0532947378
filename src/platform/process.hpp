#pragma once
// Child processes and process trees.
//
// `spawn` starts a program with an explicit argument list, a whole
// environment and a working folder; each standard stream is the null device,
// a pipe to us, a file, or ours. The child gets none of our descriptors but
// the three it is given, leads its own process group (so `kill_group` ends it
// with everything it started that stayed in the group) and starts with every
// signal at its default, whatever we ignore.
//
// A `Child` owns its process until it has been waited for: only its owner
// collects the exit status, and a kill through it never reaches a process
// that later took the same id. Dropping a `Child` closes its pipes and leaves
// the process running (unless `set_kill_on_drop`); its exit is then reaped in
// the background.
//
// Exit status: the exit code, or 128 + the signal number when a signal ended
// the child.
//
// Thread use: one thread at a time per `Child` and per pipe; a pipe taken out
// of its `Child` may be used on another thread than the `Child` itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::platform {

using Clock = std::chrono::steady_clock;
// A point on the monotonic clock; an empty optional means "no limit".
using Deadline = Clock::time_point;

inline Deadline deadline_after(std::chrono::milliseconds timeout) {
    return Clock::now() + timeout;
}

// ---- environment lists ------------------------------------------------------

// A child's whole environment, "NAME=value" entries in the order it gets them.
using EnvList = std::vector<std::string>;

// This process's environment as it stands now: the usual starting list.
EnvList current_environment();
// The value of NAME in the list (its first entry), or none.
std::optional<std::string> env_get(const EnvList& env, std::string_view name);
// Sets NAME: replaces its first entry in place, drops any later duplicates,
// or appends when it is missing.
void env_set(EnvList& env, std::string_view name, std::string_view value);
// Removes every entry of NAME.
void env_unset(EnvList& env, std::string_view name);

// ---- spawning ---------------------------------------------------------------

// What one standard stream of the child is connected to.
struct Stdio {
    enum class Kind { null_device, pipe, file, inherit };
    enum class FileMode { truncate, append };

    Kind kind = Kind::null_device;
    std::filesystem::path path;  // Kind::file only
    FileMode mode = FileMode::truncate;

    static Stdio null_device() { return {}; }
    static Stdio pipe() { return {Kind::pipe, {}, FileMode::truncate}; }
    static Stdio inherit() { return {Kind::inherit, {}, FileMode::truncate}; }
    // For standard input the file is read; for output it is created (mode
    // 0600) when missing, then truncated or appended to.
    static Stdio file(std::filesystem::path p, FileMode m = FileMode::truncate) {
        return {Kind::file, std::move(p), m};
    }
};

struct SpawnOptions {
    // A path, or a bare name looked up on the PATH of `env` (ours when `env`
    // has none). It is also the child's argv[0].
    std::filesystem::path program;
    // The arguments after argv[0], each passed as it stands.
    std::vector<std::string> args;
    // The child's whole environment (start from current_environment()).
    EnvList env;
    // Working folder of the child; none keeps ours.
    std::optional<std::filesystem::path> cwd;
    Stdio std_in = Stdio::null_device();
    Stdio std_out = Stdio::null_device();
    Stdio std_err = Stdio::null_device();
    // Start the child in a session of its own (it still leads its own process
    // group), so a server meant to outlive us is not tied to our terminal.
    bool new_session = false;
};

struct ExitStatus {
    int code = 0;    // the exit code, or 128 + `signal`
    int signal = 0;  // the signal that ended the child, 0 when it exited
    bool success() const { return code == 0 && signal == 0; }
    bool operator==(const ExitStatus&) const = default;
};

class Child;

// What one read gave.
struct ReadResult {
    std::string data;
    bool eof = false;        // the writing end is closed and nothing is left
    bool timed_out = false;  // the deadline came first
};

// Our reading end of a child's output pipe.
class PipeReader {
  public:
    PipeReader() = default;
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    bool is_open() const { return fd_ >= 0; }
    // The next line with its line feed. At the end of the stream: the last
    // unterminated piece (possibly empty) with `eof`. When the deadline comes
    // first: nothing, with `timed_out`; the bytes of a partial line stay for
    // the next call.
    Result<ReadResult> read_line(std::optional<Deadline> deadline = std::nullopt);
    // Everything up to the end of the stream, with `eof`. When the deadline
    // comes first: what has arrived so far, with `timed_out`.
    Result<ReadResult> read_all(std::optional<Deadline> deadline = std::nullopt);
    void close();

  private:
    friend class Child;
    friend Result<Child> spawn(const SpawnOptions& options);
    explicit PipeReader(int fd) : fd_(fd) {}
    // Reads what is there without waiting into `buffer_`; false at the end.
    Result<bool> fill();
    ReadResult take_buffer(bool eof, bool timed_out);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

// Our writing end of a child's input pipe.
class PipeWriter {
  public:
    PipeWriter() = default;
    PipeWriter(PipeWriter&& other) noexcept;
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter();

    bool is_open() const { return fd_ >= 0; }
    // Writes every byte. A reader that has gone away gives an error ("Broken
    // pipe"), never a signal; so does a deadline that passes ("Timed out
    // writing to the child").
    Result<void> write_all(std::string_view data, std::optional<Deadline> deadline = std::nullopt);
    // Closing is how the child sees the end of its input.
    void close();

  private:
    friend Result<Child> spawn(const SpawnOptions& options);
    explicit PipeWriter(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Both output streams read to their end and the exit status, as far as they
// got by the deadline.
struct CollectedOutput {
    std::optional<ExitStatus> status;  // none: still running at the deadline
    std::string out;
    std::string err;
    bool output_closed = false;  // every piped output stream reached its end
};

class Child {
  public:
    Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // False for a default-constructed or moved-from handle.
    bool valid() const { return state_ != nullptr; }
    std::uint32_t pid() const;

    // The exit status once the child has ended (kept after the first time),
    // none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    // None when the child still runs at the deadline.
    Result<std::optional<ExitStatus>> wait_until(Deadline deadline);
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout) {
        return wait_until(deadline_after(timeout));
    }

    // SIGKILL to the child alone. Success when it has already ended.
    Result<void> kill();
    // SIGKILL to every member of the child's process group. Success when the
    // group is empty.
    Result<void> kill_group();
    // Kill and reap the child when the handle is dropped while it runs.
    void set_kill_on_drop(bool on);

    // The pipes asked for at spawn (closed ones otherwise). Take one out to
    // serve it from another thread.
    PipeWriter& std_in() { return in_; }
    PipeReader& std_out() { return out_; }
    PipeReader& std_err() { return err_; }
    PipeWriter take_std_in() { return std::move(in_); }
    PipeReader take_std_out() { return std::move(out_); }
    PipeReader take_std_err() { return std::move(err_); }

    // Reads the piped output streams that are still here, both at once, and
    // waits for the exit, until all of that is done or the deadline passes.
    // The pipes are closed when they reach their end.
    Result<CollectedOutput> collect(std::optional<Deadline> deadline = std::nullopt);

  private:
    friend Result<Child> spawn(const SpawnOptions& options);
    struct State;
    Result<std::optional<ExitStatus>> reap_if_exited();
    void release();

    std::unique_ptr<State> state_;
    PipeWriter in_;
    PipeReader out_;
    PipeReader err_;
};

// Starts the child. The error is the system's description ("No such file or
// directory"), or names the file that could not be opened for a stream.
Result<Child> spawn(const SpawnOptions& options);

// ---- process tree services ---------------------------------------------------

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    // Clock ticks after boot at which the process started: with the pid it
    // names one process, even after the pid is reused.
    std::uint64_t start_time = 0;
    // Empty when the system does not tell (another user's process, a kernel
    // thread).
    std::filesystem::path executable;
    // argv, argv[0] first; empty for kernel threads and ended processes.
    std::vector<std::string> command_line;
};

// Every process of the system that could be read.
std::vector<ProcessEntry> process_snapshot();

// Ends the process and all its descendants: stops the whole tree so nothing
// forks away, sends SIGKILL children first, and then waits up to `confirm`
// for the root to end. Errors: "PID <id> exit not confirmed: <why>" (also for
// a pid that does not exist) and "PID <id> termination failed: <why>".
// Refuses this process and its ancestors.
Result<void> kill_process_tree(std::uint32_t pid,
                               std::chrono::milliseconds confirm = std::chrono::milliseconds(5000));

// Start-up: orphaned descendants become our children instead of init's, so
// a tree we started stays findable and killable from here.
Result<void> set_child_subreaper();
// Start-up: a write to a dead pipe or socket fails with EPIPE instead of
// ending the program. Children still start with the default action.
void ignore_sigpipe();
// Reaps ended orphans that descend from our children (and children whose
// handle was dropped); returns how many. A background thread does this as
// they end; this is for callers that want it done now.
std::size_t reap_orphans();

// The first executable regular file named `name` in the folders of
// `path_list` (':'-separated; our PATH when none). A name with a slash is
// checked as it stands. Empty entries are skipped rather than meaning the
// current folder.
std::optional<std::filesystem::path> find_in_path(
    std::string_view name, std::optional<std::string> path_list = std::nullopt);

}  // namespace qv::platform
