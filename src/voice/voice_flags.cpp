/*
 * Supplies the wall-clock readings that the voice time windows are measured with, and moves the
 * microphone deadline later. Both units go through one template, which takes real or frozen time
 * and then adds the test offset, so advancing works in either state.
 */
#include "voice/voice_flags.hpp"

#include <chrono>

namespace qv::voice {
namespace {
std::atomic<std::int64_t> test_offset_ms{0};
std::atomic<bool> test_frozen{false};
std::atomic<std::int64_t> test_frozen_at_ms{0};

template <class Unit>
std::uint64_t since_epoch() {
    using namespace std::chrono;
    const auto at = test_frozen.load() ? system_clock::time_point(milliseconds(test_frozen_at_ms.load()))
                                       : system_clock::now();
    auto n = duration_cast<Unit>((at + milliseconds(test_offset_ms.load())).time_since_epoch()).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

void advance_voice_clock_for_tests(std::uint64_t ms) { test_offset_ms.fetch_add(static_cast<std::int64_t>(ms)); }

void freeze_voice_clock_for_tests(bool frozen) {
    using namespace std::chrono;
    // The instant is stored before the flag, so a reader that sees the freeze also finds its start
    // time.
    test_frozen_at_ms.store(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    test_frozen.store(frozen);
}

std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_ns() { return since_epoch<std::chrono::nanoseconds>(); }

void raise_mic_suppressed_until(std::uint64_t until) {
    if (until > MIC_SUPPRESSED_UNTIL_MS.load()) MIC_SUPPRESSED_UNTIL_MS.store(until);
}

}  // namespace qv::voice
