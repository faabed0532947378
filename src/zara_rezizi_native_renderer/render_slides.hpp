#pragma once
// The render job behind a render-slides request: checks the input, prepares
// the output folder, stages the page, opens an off-screen render window of
// its own that loads it, runs the capture chain there and waits for the
// job's single outcome. A watchdog bounds the job; the window is closed and
// the staged page deleted on every path.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "zara_rezizi_native_renderer/render_input.hpp"

namespace qv::app {
class App;
}

namespace qv::zara_rezizi_native_renderer {

inline constexpr std::chrono::milliseconds RENDER_WAIT{50'000};
inline constexpr std::chrono::milliseconds RENDER_WATCHDOG_DELAY{45'000};
inline constexpr std::string_view RENDERER_WINDOW_TITLE = "Quorvel Zara Rezizi Renderer";

// "zara-rezizi-render-" and the id's ASCII letters and digits.
std::string render_window_label(std::string_view request_id);

// The two bounds; test builds may shorten them (QV_TEST_RENDER_WATCHDOG_MS,
// QV_TEST_RENDER_WAIT_MS).
std::chrono::milliseconds render_wait();
std::chrono::milliseconds render_watchdog_delay();

// Any thread but the main one: blocks until the job ends.
Result<RenderResult> render_slides(app::App* app, std::string_view request_id, const RenderInput& input);

}  // namespace qv::zara_rezizi_native_renderer
