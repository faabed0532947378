/*
 * Starts detached threads and carries terminal input from many senders to one writer. Senders and
 * receiver share one state under a mutex: the sender count tells the receiver when no more text
 * can come, and receiver_gone tells senders that theirs would go unread. spawn_detached ends the
 * program when no thread can be made, while the alert and the forced tick give up and let the
 * caller continue.
 */
#include "backend/off_thread.hpp"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "backend/bridge.hpp"
#include "backend/bridge_admin.hpp"
#include "platform/thread.hpp"
#include "settings/runtime_mode.hpp"

namespace qv::off_thread {

void spawn_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        std::cerr << "Failed to start a thread: " << e.what() << "\n";
        std::abort();
    }
}

// ---- TextChannel --------------------------------------------------------------

TextChannel::Sender::Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

TextChannel::Sender::Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
}

TextChannel::Sender& TextChannel::Sender::operator=(const Sender& other) {
    if (this != &other) {
        // The copy is counted before the old state is dropped, so assigning between two senders of
        // the same channel never lets the count touch zero.
        Sender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TextChannel::Sender& TextChannel::Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

TextChannel::Sender::~Sender() { drop(); }

void TextChannel::Sender::drop() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        --state_->senders;
    }
    // The last sender leaving must wake a receiver waiting on an empty queue, or it would wait for
    // ever. The state is released only after this call.
    state_->cv.notify_all();
    state_.reset();
}

bool TextChannel::Sender::send(std::string text) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mu);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(text));
    }
    state_->cv.notify_one();
    return true;
}

TextChannel::Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    // Texts still queued are discarded, and later sends return false.
    state_->queue.clear();
}

std::optional<std::string> TextChannel::Receiver::recv() {
    std::unique_lock lock(state_->mu);
    // Queued texts are handed out before the end is reported: with two texts left and no sender,
    // two calls return them and the third returns none.
    state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::string text = std::move(state_->queue.front());
    state_->queue.pop_front();
    return text;
}

std::pair<TextChannel::Sender, TextChannel::Receiver> TextChannel::make() {
    auto s = std::make_shared<State>();
    // Making the Sender raises the count to 1, so the receiver cannot take a new channel for a
    // finished one.
    return {Sender(s), Receiver(s)};
}

// ---- writers -------------------------------------------------------------------

void write_terminal_input(TextChannel::Receiver rx,
                          const std::function<Result<void>(std::string_view)>& write) {
    while (auto text = rx.recv()) {
        if (auto w = write(*text); !w) {
            std::cerr << "Failed to write to stdin: " << w.error() << "\n";
            // Leaving the loop ends the function and with it the receiver, which is how senders
            // learn that the terminal no longer takes input.
            break;
        }
        if (auto w = write("\r\n"); !w) {
            std::cerr << "Failed to write newline: " << w.error() << "\n";
            break;
        }
    }
}

void write_terminal_stdin(TextChannel::Receiver rx, platform::PipeWriter pipe) {
    write_terminal_input(std::move(rx), [&pipe](std::string_view data) { return pipe.write_all(data); });
    pipe.close();
}

void post_heartbeat_alert(std::string body) {
    // Read on the calling thread, so the alert goes to the port current at the time of the call.
    const std::uint16_t port = bridge::current_bridge_port();
    // No thread for it: the alert is lost, as when the bridge is down.
    (void)platform::start_detached_thread([port, body = std::move(body)] {
        (void)bridge::post_admin_request(port, "/admin/broadcast-alert", body);
    });
}

void force_schedule_tick(std::function<void()> tick) {
    auto mine = settings::read_active_business_connection();
    // A failed read, an answer of false and an empty tick all end here silently.
    if (!mine || !*mine || !tick) return;
    // A pass that cannot start is lost, not fatal: the page may ask again.
    if (!platform::start_detached_thread(std::move(tick)))
        std::cerr << "[force-tick] Error: could not start the forced pass\n";
}

}  // namespace qv::off_thread
