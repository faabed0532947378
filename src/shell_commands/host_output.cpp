/*
 * Reads a new host's first output line on a thread of its own and passes it, or the reason there
 * is none, to a waiting command. Sender and receiver share one state block through shared
 * pointers, so either side may go away first. The flags and the message in it are guarded by its
 * mutex, and the condition variable wakes the waiter when a message arrives or the sender leaves.
 */
#include "shell_commands/host_output.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/thread.hpp"
#include "util/json_utf8.hpp"

namespace qv::shell_commands {

struct HostStartupChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<HostStartupOutcome> message;
    // Stays true after the message has been taken, so an empty `message` does not let a second one
    // in.
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};

namespace {

// How long one wait for the line lasts before the reader checks how much it
// has gathered; bounds what the pipe layer buffers between two checks.
constexpr auto kReadSlice = std::chrono::milliseconds(200);

HostStartupError io_error(std::string message) {
    return HostStartupError{HostStartupError::Kind::io, std::move(message)};
}

HostStartupError too_long(std::size_t limit) {
    return HostStartupError{HostStartupError::Kind::too_long,
                            "the startup line is longer than " + std::to_string(limit) + " bytes"};
}

// Everything up to and including the first line feed, or up to the end.
HostStartupOutcome read_first_line(platform::PipeReader& pipe, std::size_t limit) {
    // Gathers the text over as many read slices as the host needs; there is no overall time limit
    // here, as the waiting side has its own timeout.
    std::string text;
    for (;;) {
        auto r = pipe.read_line(platform::deadline_after(kReadSlice));
        if (!r) return io_error(r.error());
        if (!r->timed_out) {
            text += r->data;
            break;
        }
        // No line feed yet: take the partial line out of the pipe's buffer,
        // so it is counted against the limit here.
        auto more = pipe.read_all(platform::Clock::now());
        if (!more) return io_error(more.error());
        // The line feed may have arrived between the two reads, so it is looked for again. From
        // "ab\ncd" just "ab\n" is kept.
        auto nl = more->data.find('\n');
        if (nl != std::string::npos) {
            text.append(more->data, 0, nl + 1);
            break;
        }
        text += more->data;
        // Checked in each round so that a host which keeps writing without a line feed is stopped.
        // The test after the loop covers the ways out that skip this one; a text of exactly
        // `limit` bytes passes.
        if (text.size() > limit) return too_long(limit);
        if (more->eof) break;
    }
    if (text.size() > limit) return too_long(limit);
    // Checked on the whole text, because a character of several bytes may be split between two
    // slices.
    if (!json::is_valid_utf8(text)) {
        return HostStartupError{HostStartupError::Kind::invalid_data,
                                "the startup line is not valid UTF-8"};
    }
    return text;
}

}  // namespace

// ---- channel -----------------------------------------------------------------

std::pair<HostStartupSender, HostStartupReceiver> make_host_startup_channel() {
    auto state = std::make_shared<HostStartupChannelState>();
    return {HostStartupSender(state), HostStartupReceiver(state)};
}

// Closing the old channel first wakes a receiver still waiting on it. The self-assignment test
// keeps close() from dropping the state that is about to be moved.
HostStartupSender& HostStartupSender::operator=(HostStartupSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostStartupSender::~HostStartupSender() {
    close();
}

// Does nothing on a sender that was moved from or already closed.
void HostStartupSender::close() {
    if (!state_) return;
    {
        // The flag changes under the lock so that a waiter cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(state_->mu);
        state_->sender_gone = true;
    }
    state_->cv.notify_all();
    // Released after the notify, since this may be the last reference keeping the condition
    // variable alive.
    state_.reset();
}

bool HostStartupSender::send(HostStartupOutcome outcome) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mu);
        if (state_->receiver_gone || state_->sent) return false;
        state_->message = std::move(outcome);
        state_->sent = true;
    }
    state_->cv.notify_all();
    return true;
}

HostStartupReceiver& HostStartupReceiver::operator=(HostStartupReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostStartupReceiver::~HostStartupReceiver() {
    close();
}

void HostStartupReceiver::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    state_->message.reset();
    state_.reset();
}

// A message that is present wins over a departed sender, so one sent just before the sender was
// destroyed is still delivered. Each message is handed out once.
std::optional<HostStartupOutcome> HostStartupReceiver::wait_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout,
                        [&] { return state_->message.has_value() || state_->sender_gone; });
    if (!state_->message) return std::nullopt;
    auto out = std::move(state_->message);
    // Moving from an optional leaves it holding a moved-from value; without the reset the next
    // wait would return that as a message.
    state_->message.reset();
    return out;
}

// ---- reader --------------------------------------------------------------------

void read_host_startup_line(HostStartupSender sender, platform::PipeReader pipe,
                            std::size_t limit) {
    // A failure to read is an outcome too and is sent like a line, so the waiter learns the
    // reason.
    HostStartupOutcome outcome = read_first_line(pipe, limit);
    // Nothing more is read from the host: bytes after the line go with the
    // pipe, and its later writes there fail.
    pipe.close();
    (void)sender.send(std::move(outcome));
}

bool start_host_startup_reader(HostStartupSender sender, platform::PipeReader pipe) {
    // The sender can be moved but not copied; holding the pair by shared pointer keeps the lambda
    // copyable. The lambda moves both out, so it can run only once.
    auto state = std::make_shared<std::pair<HostStartupSender, platform::PipeReader>>(
        std::move(sender), std::move(pipe));
    return platform::start_detached_thread(
        [state] { read_host_startup_line(std::move(state->first), std::move(state->second)); });
}

}  // namespace qv::shell_commands
