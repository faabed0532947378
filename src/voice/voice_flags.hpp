#pragma once
// The voice assistant's process-wide flags and clocks, shared by capture,
// utterance handling and speech output. Lock-free so the capture callback
// never waits on them; clocks hold Unix time in milliseconds (0: not set).
#include <atomic>
#include <cstdint>

namespace qv::voice {

inline std::atomic<bool> VOICE_AWAKE{false};
inline std::atomic<bool> PTT_MODE{false};
inline std::atomic<bool> WAKE_CONFIRM_PENDING{false};
inline std::atomic<std::uint64_t> WAKE_CONFIRM_DEADLINE_MS{0};
inline std::atomic<bool> IS_SPEAKING{false};
inline std::atomic<bool> FLUSH_AFTER_SPEECH{false};
inline std::atomic<bool> CLEAR_CAPTURE_BUFFER{false};
inline std::atomic<bool> UTTERANCE_IN_PROGRESS{false};
inline std::atomic<std::uint64_t> MIC_SUPPRESSED_UNTIL_MS{0};

// Unix time in milliseconds, 0 when the clock reads earlier than 1970.
std::uint64_t now_ms();
// Unix time in nanoseconds, 0 before 1970.
std::uint64_t now_ns();

// Raises MIC_SUPPRESSED_UNTIL_MS to `until` when that is later (a load, a
// compare and a store, as the speakers have always done it).
void raise_mic_suppressed_until(std::uint64_t until);

}  // namespace qv::voice
