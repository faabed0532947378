#pragma once
// The pilot's two process-wide locks: the setup lock (host start, join,
// invitation import, invitation address, disconnect: one at a time) and the
// connection renewal lock (whatever may change a stored session token or its
// renewal record). Order: the setup lock first; the renewal lock is never
// held while the setup lock is taken.
//
// A holder that leaves by an exception may have left a step half done, so the
// lock stays refused from then on, until the program restarts.
#include <mutex>
#include <string_view>

#include "util/result.hpp"

namespace qv::workspace_pilot {

class PilotLock {
  public:
    explicit PilotLock(std::string_view busy) : busy_(busy) {}
    PilotLock(const PilotLock&) = delete;
    PilotLock& operator=(const PilotLock&) = delete;

    class Guard {
      public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

      private:
        friend class PilotLock;
        explicit Guard(PilotLock* owner);
        PilotLock* owner_;
        int exceptions_at_entry_;
    };

    // Waits for any other holder; the busy sentence once the lock is
    // poisoned.
    Result<Guard> lock();

    // Tests only: forgets an earlier holder's failure.
    void clear_poison_for_tests();

  private:
    std::mutex mu_;
    bool poisoned_ = false;  // guarded by mu_ (read and set while held)
    std::string_view busy_;
};

// "Setup is busy" once poisoned.
PilotLock& pilot_setup_lock();
// "Connection renewal is busy" once poisoned.
PilotLock& connection_renewal_lock();

}  // namespace qv::workspace_pilot
