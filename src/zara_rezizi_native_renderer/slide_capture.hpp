#pragma once
// The capture chain inside a job's render window: device metrics, the DOM
// inspection, the slide list, one capture per slide (or one stitched or
// page capture), image files written on writer threads, and the job's end
// through finish_render_job. Main thread, except the writers.
//
// The two DevTools methods clients know are served by the render window:
// "Emulation.setDeviceMetricsOverride" resizes the view at scale 1 and
// "Page.captureScreenshot" answers {"data": Base64 of the encoded clip}.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "zara_rezizi_native_renderer/render_job.hpp"

namespace qv::zara_rezizi_native_renderer {

inline constexpr std::uint32_t MAX_CAPTURE_SIDE = 8192;

extern const std::string_view PAGE_INSPECTION_SCRIPT;
extern const std::string_view DECK_INSPECTION_SCRIPT;
std::string show_slide_script(std::uint64_t slide, std::uint32_t width, std::uint32_t height);
std::string stitch_layout_script(std::uint32_t width, std::uint32_t height);

using JsonDone = std::function<void(Result<nlohmann::json>)>;

// Both answer the failure when the call cannot start (and drop `done`).
std::optional<std::string> call_devtools_method(const std::shared_ptr<RenderJob>& job, std::string_view method,
                                                const nlohmann::json& params, JsonDone done);
std::optional<std::string> execute_page_script(const std::shared_ptr<RenderJob>& job, const std::string& script,
                                               JsonDone done);

// The entry of the chain; returns at once.
void apply_device_metrics(std::shared_ptr<RenderJob> job);

using FileDone = std::function<void(Result<std::filesystem::path>)>;
void store_screenshot_data(const std::shared_ptr<RenderJob>& job, const nlohmann::json& reply,
                           std::filesystem::path path, FileDone done);

}  // namespace qv::zara_rezizi_native_renderer
