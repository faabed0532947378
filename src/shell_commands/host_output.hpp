#pragma once
// The Team host's startup reply: the first line a newly started host writes
// to its standard output, fetched by a reader thread of its own and handed
// over a one-message channel to the command that waits for it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/process.hpp"

namespace qv::shell_commands {

struct HostStartupError {
    enum class Kind { io, invalid_data, too_long };
    Kind kind = Kind::io;
    std::string message;
};

// The line exactly as received (with its line feed, when one came), or why
// there is none.
using HostStartupOutcome = std::variant<std::string, HostStartupError>;

// A startup reply is a small JSON object; a host that writes more than this
// before its first line feed is not answering.
inline constexpr std::size_t kHostStartupLineLimit = 1 << 20;

struct HostStartupChannelState;

class HostStartupSender {
  public:
    explicit HostStartupSender(std::shared_ptr<HostStartupChannelState> state)
        : state_(std::move(state)) {}
    HostStartupSender(HostStartupSender&&) noexcept = default;
    HostStartupSender& operator=(HostStartupSender&&) noexcept;
    HostStartupSender(const HostStartupSender&) = delete;
    HostStartupSender& operator=(const HostStartupSender&) = delete;
    // Dropping the sender without a message closes the channel.
    ~HostStartupSender();

    // Never waits. False when the receiver is gone (the outcome is dropped)
    // or a message was already sent.
    bool send(HostStartupOutcome outcome);

  private:
    void close();
    std::shared_ptr<HostStartupChannelState> state_;
};

class HostStartupReceiver {
  public:
    explicit HostStartupReceiver(std::shared_ptr<HostStartupChannelState> state)
        : state_(std::move(state)) {}
    HostStartupReceiver(HostStartupReceiver&&) noexcept = default;
    HostStartupReceiver& operator=(HostStartupReceiver&&) noexcept;
    HostStartupReceiver(const HostStartupReceiver&) = delete;
    HostStartupReceiver& operator=(const HostStartupReceiver&) = delete;
    ~HostStartupReceiver();

    // The message, or none when the time ran out or the sender went away
    // without sending.
    std::optional<HostStartupOutcome> wait_for(std::chrono::milliseconds timeout);

  private:
    void close();
    std::shared_ptr<HostStartupChannelState> state_;
};

std::pair<HostStartupSender, HostStartupReceiver> make_host_startup_channel();

// The reader thread's body: reads up to and including the first line feed
// (or to the end of the stream), closes the pipe, then sends the outcome.
// Invalid UTF-8 and a line over `limit` bytes are errors, without text.
void read_host_startup_line(HostStartupSender sender, platform::PipeReader pipe,
                            std::size_t limit = kHostStartupLineLimit);

// Runs read_host_startup_line on a new detached thread. False when the
// thread cannot be created (the sender is then dropped, closing the channel).
bool start_host_startup_reader(HostStartupSender sender, platform::PipeReader pipe);

}  // namespace qv::shell_commands
