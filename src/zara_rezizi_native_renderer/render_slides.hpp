#pragma once
// The render job behind a render-slides request: checks the input, prepares
// the output folder and stages the page. The off-screen window that renders
// it is not built yet, so every job ends after staging with the window
// failure; the staged page never outlives the call.
#include <string_view>

#include "util/result.hpp"
#include "zara_rezizi_native_renderer/render_input.hpp"

namespace qv::app {
class App;
}

namespace qv::zara_rezizi_native_renderer {

Result<RenderResult> render_slides(app::App* app, std::string_view request_id, const RenderInput& input);

}  // namespace qv::zara_rezizi_native_renderer
