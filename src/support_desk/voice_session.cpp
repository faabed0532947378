/*
 * Holds one lease expiry for the whole process behind a mutex, so one thread can record or clear
 * it while another asks whether it still runs.
 */
#include "support_desk/voice_session.hpp"

#include <chrono>
#include <mutex>

namespace qv::support_desk {
namespace {

struct SessionRecord {
    std::mutex mutex;
    std::optional<std::int64_t> lease_expiry_ms;
};
SessionRecord& session_record() {
    static SessionRecord record;
    return record;
}

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool support_voice_session_active() {
    SessionRecord& r = session_record();
    std::lock_guard lock(r.mutex);
    if (!r.lease_expiry_ms) return false;
    // Strictly later: a lease ending at 5000 is already over at 5000. An expired value stays
    // stored until the next record call.
    return *r.lease_expiry_ms > unix_now_ms();
}

void record_support_voice_session(std::optional<std::int64_t> lease_expiry_ms) {
    SessionRecord& r = session_record();
    std::lock_guard lock(r.mutex);
    r.lease_expiry_ms = lease_expiry_ms;
}

}  // namespace qv::support_desk
