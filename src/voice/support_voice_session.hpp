#pragma once
// The support voice lease: while the support desk speaks or takes dictation,
// the page marks a session (through the support desk's command) and the voice
// assistant stands aside. It lives here, with the assistant that reads it.
// One record for the whole process; only the main window may set it. A lease holds for
// 15 s after it was last set. The lapse is measured on the monotonic clock,
// so setting the wall clock back cannot keep the assistant deaf.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/result.hpp"

namespace qv::voice {

inline constexpr std::chrono::milliseconds kVoiceLease{15000};
inline constexpr std::size_t kVoiceSessionIdMax = 100;

// Sets or renews (`active` true: this id wins) or clears (`active` false:
// only when the id is the stored one) the lease. "Invalid support voice
// session" for another window or an id outside 1..100 bytes.
Result<void> set_support_voice_session(std::string_view window, std::string_view session_id,
                                       bool active);

// True while a session is held and its lease has not lapsed. Cheap, never
// fails and takes no other lock: the capture callback asks it per buffer.
bool support_voice_session_active() noexcept;

// Test seam: the monotonic clock the lease reads; null restores the real one.
using VoiceClockFn = std::chrono::steady_clock::time_point (*)() noexcept;
void set_support_voice_clock(VoiceClockFn fn) noexcept;

}  // namespace qv::voice
