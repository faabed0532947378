#pragma once
// A channel of values between two threads: the sender sends in order and
// closes; the receiver takes values until the channel is closed and empty.
// A send fails once the receiver has gone.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::voice {

template <class T>
class Channel {
  public:
    bool send(T value) {
        {
            std::lock_guard lock(mu_);
            if (receiver_gone_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_all();
        return true;
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // The next value; none once the channel is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }
    // The receiver stops listening; later sends fail.
    void drop_receiver() {
        std::lock_guard lock(mu_);
        receiver_gone_ = true;
        queue_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

using SentenceChannel = Channel<std::string>;

}  // namespace qv::voice
