/*
 * Runs one render job, blocking the calling thread while the window lives on the main thread.
 * render_slides checks the input, stages the page, posts the window's creation and waits on a
 * future. Once the staged page has loaded, the load callback posts the step that starts the
 * capture chain. A detached watchdog runs beside the wait, and all of them settle the job through
 * the same result slot, so a late step finds it finished and stops.
 */
#include "zara_rezizi_native_renderer/render_slides.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include "app/app.hpp"
#include "platform/app_shell.hpp"
#include "platform/thread.hpp"
#include "zara_rezizi_native_renderer/render_job.hpp"
#include "zara_rezizi_native_renderer/slide_capture.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTimedOut = "Native WebView2 render timed out";

// A window left over from an earlier job with the same id never blocks the
// next one.
std::atomic<std::uint64_t> next_job_number{1};

// Owns its copies because it travels into a posted closure, which may run after render_slides has
// timed out and its arguments are gone.
struct WindowContext {
    RenderInput input;
    app::App* app = nullptr;
    std::string url;
    std::string label;
    std::shared_ptr<RenderResultSlot> slot;
    PageSize size;
};

struct LoadHandlerData {
    RenderInput input;
    app::App* app = nullptr;
    std::string url;
    // Set by the first finished load of the staged page, so that only one capture starts per
    // window.
    std::shared_ptr<std::atomic<bool>> staged_page_loaded =
        std::make_shared<std::atomic<bool>>(false);
    std::string label;
    std::shared_ptr<RenderResultSlot> slot;
    PageSize size;
};

void start_render_in_webview(const std::shared_ptr<LoadHandlerData>& data) {
    // The job may have timed out between the page load and this posted step.
    if (data->slot->finished()) return;
    // With the window gone no capture could ever answer, so the error goes out now instead of
    // leaving the caller to wait for its timeout.
    if (!data->app->shell().has_render_window(data->label)) {
        (void)deliver_render_outcome(
            *data->slot,
            err("Could not access WebView2 renderer: render window not found: " + data->label));
        return;
    }
    // Carries over what the capture needs; the HTML stays behind, since the window has already
    // loaded it.
    auto job = std::make_shared<RenderJob>();
    job->index = data->input.index;
    job->outputDir = data->input.outputDir;
    job->pageImageFormat = data->input.pageImageFormat;
    job->deck = data->input.deck;
    job->stitch = data->input.stitch;
    job->app = data->app;
    job->label = data->label;
    job->slot = data->slot;
    job->width = data->size.width;
    job->height = data->size.height;
    apply_device_metrics(std::move(job));
}

void on_renderer_page_load(const std::shared_ptr<LoadHandlerData>& data, const std::string& url,
                           bool finished) {
    if (!finished) return;
    // This test must come before the flag is set: a preliminary load would otherwise use up the
    // flag, and the real page would be ignored as a duplicate.
    if (!same_file_url(url, data->url)) {
        say("ignoring preliminary page load: " + url + " (expected " + data->url + ")");
        return;
    }
    // exchange answers the previous value: false for the first load, which goes on, and true for
    // later ones.
    if (data->staged_page_loaded->exchange(true)) {
        say("ignoring duplicate staged page load: " + url);
        return;
    }
    say("staged render page loaded: " + url);
    data->app->shell().post_main([data] { start_render_in_webview(data); });
}

void create_renderer_window(const WindowContext& ctx) {
    if (ctx.slot->finished()) return;  // the job ended before its window
    auto data = std::make_shared<LoadHandlerData>();
    data->input = ctx.input;
    data->app = ctx.app;
    data->url = ctx.url;
    data->label = ctx.label;
    data->slot = ctx.slot;
    data->size = ctx.size;
    platform::RenderWindowSpec spec;
    spec.label = ctx.label;
    spec.title = std::string(RENDERER_WINDOW_TITLE);
    spec.url = ctx.url;
    spec.width = static_cast<int>(ctx.size.width);
    spec.height = static_cast<int>(ctx.size.height);
    // The callback outlives this function and its context, so it shares ownership of the data.
    spec.on_load = [data](const std::string& url, bool finished) {
        on_renderer_page_load(data, url, finished);
    };
    if (auto made = ctx.app->shell().create_render_window(spec); !made)
        (void)deliver_render_outcome(
            *ctx.slot, err("Could not create native renderer window: " + made.error()));
}

void render_watchdog(app::App* app, const std::string& label,
                     const std::shared_ptr<RenderResultSlot>& slot,
                     std::chrono::milliseconds delay) {
    // Ends as soon as the job has its outcome; otherwise after the delay.
    if (slot->wait_finished(delay)) return;
    // False means another outcome got in after the wait ended; closing the window is then left to
    // the path that delivered it or to render_slides.
    if (!deliver_render_outcome(*slot, err("Native WebView2 render watchdog expired"))) return;
    request_close_render_window(app, label);
}

}  // namespace

// Keeps only ASCII letters and digits: "a-b_1" gives "zara-rezizi-render-ab1". Ids such as "a-b"
// and "ab" therefore share a label until render_slides appends the job number.
std::string render_window_label(std::string_view request_id) {
    std::string label = "zara-rezizi-render-";
    for (const char c : request_id)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) label += c;
    return label;
}

Result<RenderResult> render_slides(app::App* app, std::string_view request_id,
                                   const RenderInput& input) {
    // Invalid input ends here, before any folder or file is created.
    QV_TRY_ASSIGN(const PageSize size, validate_render_input(input));
    QV_TRY_ASSIGN(auto canonical, prepare_output_dir(input.outputDir));
    QV_TRY_ASSIGN(auto staged, stage_render_page(canonical, request_id, input));
    if (!app) {
        remove_staged_page(staged.path);
        return err("Could not schedule native renderer: no application to run the window");
    }
    // fetch_add answers the value before the increment, so the first job with id "r7" gets
    // "zara-rezizi-render-r7-1".
    const std::string label =
        render_window_label(request_id) + "-" + std::to_string(next_job_number.fetch_add(1));
    std::promise<RenderOutcome> sender;
    // The future has to be taken before the promise moves into the slot.
    std::future<RenderOutcome> receiver = sender.get_future();
    auto slot = std::make_shared<RenderResultSlot>(std::move(sender));

    WindowContext ctx{input, app, staged.url, label, slot, size};
    app->shell().post_main([ctx = std::move(ctx)] { create_renderer_window(ctx); });
    const auto wait = render_wait();
    if (!platform::start_detached_thread([app, label, slot, delay = render_watchdog_delay()] {
            render_watchdog(app, label, slot, delay);
        }))
        say("could not start the render watchdog; the wait still bounds the job");

    // Stands as the answer when this thread's own timeout wins the slot. If that delivery is
    // refused, another thread has already taken the promise but may not have set its value yet, so
    // the get below can block briefly until it does.
    RenderOutcome result = err(std::string(kTimedOut));
    if (receiver.wait_for(wait) == std::future_status::ready) {
        result = receiver.get();
    } else if (!deliver_render_outcome(*slot, err(std::string(kTimedOut)))) {
        // The outcome went out just now.
        result = receiver.get();
    }
    // Covers the timeout and window errors, where no capture step asks for the close. A repeated
    // request does no harm, because the close looks the window up first.
    request_close_render_window(app, label);
    remove_staged_page(staged.path);
    return result;
}

}  // namespace qv::zara_rezizi_native_renderer
