#pragma once
// What the steps of one render job share and the one way its outcome goes
// out: the result slot holding the single-use sender, the job record of the
// capture chain, and the close request for the job's window. Whatever the
// path, a job yields exactly one outcome, the first delivered.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "zara_rezizi_native_renderer/render_input.hpp"

namespace qv::app {
class App;
}

namespace qv::zara_rezizi_native_renderer {

// Console lines of the renderer begin with this.
inline constexpr std::string_view kLogPrefix = "[zara-rezizi native] ";
inline void say(const std::string& text) {
    std::fprintf(stderr, "%s%s\n", kLogPrefix.data(), text.c_str());
}

using RenderOutcome = Result<RenderResult>;

class RenderResultSlot {
  public:
    explicit RenderResultSlot(std::promise<RenderOutcome> sender) : sender_(std::move(sender)) {}

    // Takes the sender out and sends; false when it was gone already.
    bool deliver(RenderOutcome outcome);
    // Whether the job has its outcome: a step that finds this writes nothing
    // more.
    bool finished() const { return finished_.load(); }
    // Runs `write` unless the job has its outcome, and keeps the outcome from
    // going out meanwhile, so no file appears after the answer. False when
    // it did not run.
    bool while_open(const std::function<void()>& write);
    // Waits up to `limit` for the outcome to go out; true when it did.
    bool wait_finished(std::chrono::milliseconds limit);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::promise<RenderOutcome>> sender_;
    std::atomic<bool> finished_{false};
};

// Any thread. Whether this call delivered the job's outcome.
bool deliver_render_outcome(RenderResultSlot& slot, RenderOutcome outcome);

// Main thread: asks the window to close if it still exists; a failure is of
// no concern.
void close_render_window(app::App* app, const std::string& label);
// Any thread: has the main thread run close_render_window.
void request_close_render_window(app::App* app, const std::string& label);

struct RenderJob {
    std::optional<std::uint64_t> index;
    std::string outputDir;
    std::optional<std::string> pageImageFormat;
    std::optional<bool> deck;
    std::optional<bool> stitch;
    app::App* app = nullptr;
    std::string label;
    std::shared_ptr<RenderResultSlot> slot;
    std::mutex files_mu;
    std::vector<std::filesystem::path> slide_files;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool page_mode() const { return deck.has_value() && !*deck; }
    std::string extension() const {
        return pageImageFormat && *pageImageFormat == "jpeg" ? "jpeg" : "png";
    }
};

// Main thread: the end of every step that ends a job once its record
// exists. Delivers the outcome (or drops it) and asks the window to close.
void finish_render_job(const std::shared_ptr<RenderJob>& job, RenderOutcome outcome);

}  // namespace qv::zara_rezizi_native_renderer
