#include <cstdlib>
#include <string>

#include "platform/env.hpp"
#include "zara_rezizi_native_renderer/render_slides.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace {

[[maybe_unused]] std::chrono::milliseconds from_env(const char* name, std::chrono::milliseconds fallback) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return fallback;
    char* end = nullptr;
    const long long ms = std::strtoll(v->c_str(), &end, 10);
    if (!end || *end != '\0' || ms < 1) return fallback;
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds render_wait() {
#if defined(QV_TEST_SEAMS)
    return from_env("QV_TEST_RENDER_WAIT_MS", RENDER_WAIT);
#else
    return RENDER_WAIT;
#endif
}

std::chrono::milliseconds render_watchdog_delay() {
#if defined(QV_TEST_SEAMS)
    return from_env("QV_TEST_RENDER_WATCHDOG_MS", RENDER_WATCHDOG_DELAY);
#else
    return RENDER_WATCHDOG_DELAY;
#endif
}

}  // namespace qv::zara_rezizi_native_renderer
