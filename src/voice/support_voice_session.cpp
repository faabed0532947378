#include "voice/support_voice_session.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace qv::voice {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point real_now() noexcept { return Clock::now(); }

std::atomic<VoiceClockFn> g_clock{&real_now};

// Only swaps, compares and clock reads happen under the lock, none of which
// can throw, so the lock is never left behind by a failed holder.
struct VoiceSession {
    std::mutex mutex;
    bool held = false;
    std::string id;
    Clock::time_point expiry{};
};

VoiceSession& session() {
    static VoiceSession s;
    return s;
}

Clock::time_point now() noexcept { return g_clock.load(std::memory_order_relaxed)(); }

}  // namespace

Result<void> set_support_voice_session(std::string_view window, std::string_view session_id,
                                       bool active) {
    if (window != "main" || session_id.empty() || session_id.size() > kVoiceSessionIdMax)
        return err("Invalid support voice session");
    VoiceSession& s = session();
    if (active) {
        // The copy is made before the lock; inside it is only swapped in.
        std::string id(session_id);
        std::lock_guard lock(s.mutex);
        s.id.swap(id);
        s.held = true;
        s.expiry = now() + kVoiceLease;
        return {};
    }
    std::lock_guard lock(s.mutex);
    if (s.held && s.id == session_id) s.held = false;
    return {};
}

bool support_voice_session_active() noexcept {
    VoiceSession& s = session();
    std::lock_guard lock(s.mutex);
    return s.held && now() < s.expiry;
}

void set_support_voice_clock(VoiceClockFn fn) noexcept {
    g_clock.store(fn ? fn : &real_now, std::memory_order_relaxed);
}

}  // namespace qv::voice
