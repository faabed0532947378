#pragma once
// Work that leaves the thread that asked for it: detached threads nobody
// waits for, the terminal's input writer with its queue, and the heartbeat's
// alert to the bridge.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/process.hpp"

namespace qv::off_thread {

// Starts `body` on a new thread and forgets it. A thread that cannot be made
// ends the program: the callers cannot go on without it.
void spawn_detached(std::function<void()> body);

// An unbounded queue of texts with any number of senders and one receiver.
class TextChannel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> queue;
        int senders = 0;
        bool receiver_gone = false;
    };

  public:
    class Sender {
      public:
        Sender(const Sender& other);
        Sender& operator=(const Sender& other);
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&& other) noexcept;
        ~Sender();
        // False when the receiver has gone: the text is not queued.
        bool send(std::string text);

      private:
        friend class TextChannel;
        explicit Sender(std::shared_ptr<State> s);
        void drop();
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&& other) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = delete;
        ~Receiver();
        // The next text; none once the queue is empty and no sender is left.
        std::optional<std::string> recv();

      private:
        friend class TextChannel;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make();
};

// The terminal's input writer: each queued text, then CR LF, to the child's
// standard input, in queue order; ends when the senders are gone or at the
// first failed write, and closes the pipe.
void write_terminal_stdin(TextChannel::Receiver rx, platform::PipeWriter pipe);
// The same loop for any writer; `write` sends every byte or fails.
void write_terminal_input(TextChannel::Receiver rx,
                          const std::function<Result<void>(std::string_view)>& write);

// The heartbeat's alert (a JSON body) to the bridge's broadcast endpoint at
// the current bridge port, on a thread of its own that gives up after 5 s;
// the outcome is not looked at. It carries the admin token like every admin
// call. Returns at once.
void post_heartbeat_alert(std::string body);

// Runs `tick` on a detached thread when this computer runs the active
// business's work; otherwise, or when that cannot be told, does nothing.
void force_schedule_tick(std::function<void()> tick);

}  // namespace qv::off_thread
