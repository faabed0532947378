/*
 * Serves posted work, emitted events and exit requests without a display, while calls that need a
 * window, a monitor or a child view answer with an error or false. Other threads change the shared
 * state under mu_, raise wakes_ and notify cv_. The main thread sits in run_until, which drains
 * the queue through pump, tests its condition and sleeps until the count moves; run is that loop
 * with the exit code as its condition. Handlers, posted work and the event listener are called
 * with mu_ released, so they may call back into the shell.
 */
#include "platform/headless/headless_shell.hpp"

namespace qv::platform {

std::unique_ptr<HeadlessShell> make_headless_shell() { return std::make_unique<HeadlessShell>(); }

HeadlessShell::HeadlessShell() : main_(std::this_thread::get_id()) {}

int HeadlessShell::run(std::vector<WindowSpec>, ShellHandlers handlers) {
    // The thread that calls run becomes the main thread, even if another one built the shell.
    // main_ has no lock, so other threads may ask on_main_thread only once this is set.
    main_ = std::this_thread::get_id();
    if (handlers.setup) {
        // A failed setup ends here: no Ready event, no exit events and no dispose call.
        if (auto r = handlers.setup(); !r) return 101;
    }
    if (handlers.run_event) handlers.run_event({RunEventKind::Ready, std::nullopt});
    // The condition locks mu_ itself, which works because run_until calls it unlocked. An exit
    // requested during setup or Ready ends the loop after one pump, so work queued by then still
    // runs.
    run_until([this] {
        std::lock_guard lock(mu_);
        return exit_code_.has_value();
    }, std::chrono::hours(24 * 365));
    int code;
    {
        std::lock_guard lock(mu_);
        code = *exit_code_;
    }
    if (handlers.run_event) {
        // The loop is over by now, so work posted from these handlers stays in the queue.
        handlers.run_event({RunEventKind::ExitRequested, code});
        handlers.run_event({RunEventKind::Exit, std::nullopt});
    }
    if (handlers.dispose) handlers.dispose();
    return code;
}

void HeadlessShell::post_main(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
        ++wakes_;
    }
    cv_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_; }

void HeadlessShell::emit(std::string event, std::string payload_json) {
    std::function<void(const std::string&, const std::string&)> listener;
    {
        std::lock_guard lock(mu_);
        events_.emplace_back(event, payload_json);
        // Copied so that the call below happens unlocked; a listener replaced meanwhile may still
        // receive this event.
        listener = listener_;
    }
    if (listener) listener(event, payload_json);
    // Comes after the listener, so a condition that reads what the listener stored is tested
    // again.
    wake();
}

void HeadlessShell::wake() {
    {
        std::lock_guard lock(mu_);
        ++wakes_;
    }
    cv_.notify_all();
}

void HeadlessShell::request_exit(int code) {
    {
        std::lock_guard lock(mu_);
        // A later request replaces the code of an earlier one until run has read it.
        exit_code_ = code;
        ++wakes_;
    }
    cv_.notify_all();
}

// As this always fails, no label ever names a window, and the calls below answer as for an unknown
// one.
Result<void> HeadlessShell::create_window(const WindowSpec&) {
    return err("Windows are not available without a display");
}
bool HeadlessShell::has_window(const std::string&) const { return false; }
Result<void> HeadlessShell::eval_script(const std::string& label, const std::string&) {
    return err("window not found: " + label);
}
Result<void> HeadlessShell::set_icon_png(const std::string& label, std::string_view) {
    return err("window not found: " + label);
}
Result<void> HeadlessShell::focus(const std::string& label) { return err("window not found: " + label); }
Result<void> HeadlessShell::disable_browser_accelerator_keys(const std::string& label) {
    return err("window not found: " + label);
}
std::optional<std::string> HeadlessShell::resource_dir() const { return std::nullopt; }

Result<void> HeadlessShell::redirect_new_windows(const std::string& label,
                                                 std::function<void(const std::string&)>) {
    return err("window not found: " + label);
}
Result<void> HeadlessShell::show_window(const std::string& label) {
    return err("window not found: " + label);
}
Result<void> HeadlessShell::hide_window(const std::string& label) {
    return err("window not found: " + label);
}
Result<void> HeadlessShell::move_window(const std::string& label, int, int) {
    return err("window not found: " + label);
}
Result<std::pair<int, int>> HeadlessShell::outer_size(const std::string& label) const {
    return err("window not found: " + label);
}
Result<std::vector<MonitorRect>> HeadlessShell::monitors() const {
    return err("Monitors are not available without a display");
}
Result<void> HeadlessShell::create_child_view(const ChildViewSpec& spec) {
    return err("window not found: " + spec.parent);
}
bool HeadlessShell::has_child_view(const std::string&) const { return false; }
Result<void> HeadlessShell::set_child_view_bounds(const std::string& label, double, double, double,
                                                  double) {
    return err("webview not found: " + label);
}
Result<void> HeadlessShell::navigate_child_view(const std::string& label, const std::string&) {
    return err("webview not found: " + label);
}
Result<void> HeadlessShell::reload_child_view(const std::string& label) {
    return err("webview not found: " + label);
}
Result<void> HeadlessShell::eval_child_view(const std::string& label, const std::string&) {
    return err("webview not found: " + label);
}
Result<void> HeadlessShell::set_child_view_visible(const std::string& label, bool) {
    return err("webview not found: " + label);
}
Result<void> HeadlessShell::close_child_view(const std::string& label) {
    return err("webview not found: " + label);
}
void HeadlessShell::show_file_dialog(const FileDialogSpec& spec, FileDialogDone done) {
    // The answer is given before this call returns, on the caller's thread.
    auto answer = test_dialog_answer(spec);
    done(answer ? *answer : std::nullopt);
}

bool HeadlessShell::run_until(const std::function<bool()>& done,
                              std::chrono::milliseconds deadline) {
    constexpr auto kLookAgain = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        pump();
        std::uint64_t seen;
        {
            std::lock_guard lock(mu_);
            seen = wakes_;
        }
        // Whoever changes the condition wakes after the change: a wake before
        // this look is already in `done`, one after it moves `wakes_`.
        if (done()) return true;
        std::unique_lock lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        // Work posted just before the deadline still gets its run and one last look at the
        // condition, so even a zero deadline tests it twice.
        if (now >= until) {
            lock.unlock();
            pump();
            return done();
        }
        // If wakes_ was 5 at the look and a wake made it 6 before this lock, the predicate holds
        // at once and nothing sleeps. With a 50 ms deadline and no wakes, the looks fall at about
        // 0, 20, 40 and 50 ms.
        cv_.wait_until(lock, std::min(until, now + kLookAgain),
                       [&] { return wakes_ != seen || !queue_.empty(); });
    }
}

// Runs items in posting order, unlocked. The queue is looked at again after each one, so work
// posted by a running item is run in the same call, and run_until checks its deadline only after
// the queue is empty.
void HeadlessShell::pump() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

void HeadlessShell::set_event_listener(
    std::function<void(const std::string&, const std::string&)> listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
}

}  // namespace qv::platform
