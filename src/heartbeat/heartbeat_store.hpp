#pragma once
// The heartbeat's managed state: one store per process behind one lock. The
// lock is poisoned for good when an exception leaves while it is held; every
// later lock then fails with "Heartbeat lock poisoned". The store is a shared
// handle: copies refer to the same state, so the heartbeat thread keeps its
// own reference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "heartbeat/heartbeat_file.hpp"
#include "heartbeat/heartbeat_records.hpp"
#include "util/result.hpp"

namespace qv::heartbeat {

inline constexpr const char* kLockPoisoned = "Heartbeat lock poisoned";

// How heartbeat_stop tells a heartbeat thread to end: one message per stop,
// looked at without blocking; a sender dropped without a message is no stop.
class StopSender {
  public:
    void send() const { pending_->fetch_add(1); }

  private:
    friend std::pair<StopSender, class StopReceiver> make_stop_channel();
    explicit StopSender(std::shared_ptr<std::atomic<int>> p) : pending_(std::move(p)) {}
    std::shared_ptr<std::atomic<int>> pending_;
};

class StopReceiver {
  public:
    // Takes one waiting message; false when none waits.
    bool try_receive() {
        int n = pending_->load();
        while (n > 0)
            if (pending_->compare_exchange_weak(n, n - 1)) return true;
        return false;
    }

  private:
    friend std::pair<StopSender, StopReceiver> make_stop_channel();
    explicit StopReceiver(std::shared_ptr<std::atomic<int>> p) : pending_(std::move(p)) {}
    std::shared_ptr<std::atomic<int>> pending_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

struct StoreFields {
    bool running = false;
    std::optional<std::string> workspace_dir;
    HeartbeatConfig config;
    std::vector<HeartbeatCheck> checks;  // disabled ones included
    std::optional<HeartbeatRun> last_execution;
    std::optional<StopSender> stop_sender;
    // Raised by every start, so a thread's clean-up touches only its own state.
    std::uint64_t generation = 0;
};

class HeartbeatStore {
    struct Shared {
        std::mutex mu;
        bool poisoned = false;
        StoreFields fields;
        std::atomic<int> live_threads{0};
    };

  public:
    HeartbeatStore() : shared_(std::make_shared<Shared>()) {}

    // The fields while the lock is held.
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_)
                shared_->poisoned = true;
        }
        StoreFields* operator->() { return &shared_->fields; }
        StoreFields& operator*() { return shared_->fields; }
        void release() { lock_.unlock(); }

      private:
        friend class HeartbeatStore;
        explicit Guard(Shared& s)
            : shared_(&s), lock_(s.mu), unwinding_(std::uncaught_exceptions()) {}
        Shared* shared_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
    };

    Result<Guard> lock() const {
        Guard g(*shared_);
        if (shared_->poisoned) return err(kLockPoisoned);
        return g;
    }

    // Heartbeat threads alive now (for the commands' tests).
    int live_threads() const { return shared_->live_threads.load(); }
    void thread_started() const { ++shared_->live_threads; }
    void thread_ended() const { --shared_->live_threads; }

  private:
    std::shared_ptr<Shared> shared_;
};

// Sends an event with its JSON payload text to every page; failures are the
// sender's to ignore.
using EmitEvent = std::function<void(const std::string& event, const std::string& payload)>;

}  // namespace qv::heartbeat
