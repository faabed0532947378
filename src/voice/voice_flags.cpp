#include "voice/voice_flags.hpp"

#include <chrono>

namespace qv::voice {
namespace {
template <class Unit>
std::uint64_t since_epoch() {
    auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
}  // namespace

std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_ns() { return since_epoch<std::chrono::nanoseconds>(); }

void raise_mic_suppressed_until(std::uint64_t until) {
    if (until > MIC_SUPPRESSED_UNTIL_MS.load()) MIC_SUPPRESSED_UNTIL_MS.store(until);
}

}  // namespace qv::voice
