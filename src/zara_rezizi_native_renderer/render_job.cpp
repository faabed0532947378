/*
 * Settles a render job once and gets its window closed. The capture steps, the watchdog and the
 * waiting caller share one slot, and whoever takes the promise out first decides the outcome.
 * Window work is posted to the main thread.
 */
#include "zara_rezizi_native_renderer/render_job.hpp"

#include "app/app.hpp"
#include "platform/app_shell.hpp"

namespace qv::zara_rezizi_native_renderer {

bool RenderResultSlot::deliver(RenderOutcome outcome) {
    std::optional<std::promise<RenderOutcome>> sender;
    {
        std::lock_guard lock(mu_);
        // The swap leaves the slot empty, so a second set_value, which would throw, cannot happen.
        sender.swap(sender_);
        finished_ = true;
    }
    cv_.notify_all();
    if (!sender) return false;
    // The waiting side may be gone: its future is simply never read.
    sender->set_value(std::move(outcome));
    return true;
}

bool RenderResultSlot::while_open(const std::function<void()>& write) {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    // Runs with the mutex held, so the callback must not call deliver or while_open on this slot;
    // it would deadlock.
    write();
    return true;
}

bool RenderResultSlot::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return finished_.load(); });
}

bool deliver_render_outcome(RenderResultSlot& slot, RenderOutcome outcome) {
    return slot.deliver(std::move(outcome));
}

void close_render_window(app::App* app, const std::string& label) {
    if (!app) return;
    auto& shell = app->shell();
    if (shell.has_render_window(label)) (void)shell.close_render_window(label);
}

void request_close_render_window(app::App* app, const std::string& label) {
    if (!app) return;
    app->shell().post_main([app, label] { close_render_window(app, label); });
}

void finish_render_job(const std::shared_ptr<RenderJob>& job, RenderOutcome outcome) {
    (void)deliver_render_outcome(*job->slot, std::move(outcome));
    // Requested even when the outcome was dropped.
    request_close_render_window(job->app, job->label);
}

}  // namespace qv::zara_rezizi_native_renderer
