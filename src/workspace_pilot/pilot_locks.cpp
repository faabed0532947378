/*
 * Implements a mutex that turns later callers away once a holder has left by an exception. lock
 * hands the held mutex to a Guard, whose destructor settles the poisoning before it unlocks.
 */
#include "workspace_pilot/pilot_locks.hpp"

#include <exception>
#include <string>

namespace qv::workspace_pilot {

// The count is kept because a guard may be made during unwinding: entered at 1 and left at 1 is a
// normal exit, left at 2 poisons.
PilotLock::Guard::Guard(PilotLock* owner)
    : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

PilotLock::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), exceptions_at_entry_(other.exceptions_at_entry_) {
    // The emptied guard must not unlock a mutex the new one now holds.
    other.owner_ = nullptr;
}

PilotLock::Guard::~Guard() {
    if (!owner_) return;
    // Unwinding past the holder: whatever it guarded may be half done.
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    owner_->mu_.unlock();
}

Result<PilotLock::Guard> PilotLock::lock() {
    mu_.lock();
    if (poisoned_) {
        // No Guard exists on this path, so the mutex is released by hand.
        mu_.unlock();
        return err(std::string(busy_));
    }
    return Guard(this);
}

void PilotLock::clear_poison_for_tests() {
    std::lock_guard<std::mutex> hold(mu_);
    poisoned_ = false;
}

PilotLock& pilot_setup_lock() {
    static PilotLock lock("Setup is busy");
    return lock;
}

PilotLock& connection_renewal_lock() {
    static PilotLock lock("Connection renewal is busy");
    return lock;
}

}  // namespace qv::workspace_pilot
