#pragma once
// The voice assistant's process-wide flags and clocks: lock-free so the
// capture callback never waits on them. The clocks hold Unix time in
// milliseconds (0: not set). CLEAR_CAPTURE_BUFFER and UTTERANCE_IN_PROGRESS
// are consumed with an exchange, so each request is taken once.
#include <atomic>
#include <cstdint>

namespace qv::voice {

// The assistant is awake; mirror of the live recogniser's `awake`.
inline std::atomic<bool> VOICE_AWAKE{false};
// Push-to-talk is armed: the next transcript goes to the page.
inline std::atomic<bool> PTT_MODE{false};
// A wake phrase was heard; the next utterance is its confirmation.
inline std::atomic<bool> WAKE_CONFIRM_PENDING{false};
inline std::atomic<std::uint64_t> WAKE_CONFIRM_DEADLINE_MS{0};
// Speech output is under way: the microphone side discards audio.
inline std::atomic<bool> IS_SPEAKING{false};
// The microphone may have heard the assistant's own voice.
inline std::atomic<bool> FLUSH_AFTER_SPEECH{false};
// The audio handed over so far has been used up.
inline std::atomic<bool> CLEAR_CAPTURE_BUFFER{false};
// An utterance thread is running; at most one at a time.
inline std::atomic<bool> UTTERANCE_IN_PROGRESS{false};
// Utterances that finish before this time are ignored.
inline std::atomic<std::uint64_t> MIC_SUPPRESSED_UNTIL_MS{0};

// Unix time in milliseconds, 0 when the clock reads earlier than 1970.
std::uint64_t now_ms();
// Unix time in nanoseconds, 0 before 1970.
std::uint64_t now_ns();
// Test clock: moves both clocks forward by `ms` for the rest of the
// process, so the assistant's time windows pass without waiting them out;
// frozen, they stand still between moves, however long recognition takes.
void advance_voice_clock_for_tests(std::uint64_t ms);
void freeze_voice_clock_for_tests(bool frozen);

// Raises MIC_SUPPRESSED_UNTIL_MS to `until` when that is later (a load, a
// compare and a store, as the speakers have always done it).
void raise_mic_suppressed_until(std::uint64_t until);

}  // namespace qv::voice
