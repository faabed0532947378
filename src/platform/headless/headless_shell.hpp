#pragma once
// A shell without windows. The thread that created it is its main thread;
// posted work runs when that thread calls pump() or run_until().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/app_shell.hpp"

namespace qv::platform {

class HeadlessShell : public Shell {
public:
    HeadlessShell();

    // Runs the setup handler and the Ready event, then serves posted work
    // until request_exit(); the Exit events follow.
    int run(std::vector<WindowSpec> windows, ShellHandlers handlers) override;
    void post_main(std::function<void()> work) override;
    bool on_main_thread() const override;
    void emit(std::string event, std::string payload_json) override;
    void request_exit(int code) override;
    bool has_window_system() const override { return false; }
    Result<void> create_window(const WindowSpec& spec) override;
    bool has_window(const std::string& label) const override;
    Result<void> eval_script(const std::string& label, const std::string& script) override;
    Result<void> set_icon_png(const std::string& label, std::string_view png) override;
    Result<void> focus(const std::string& label) override;
    Result<void> disable_browser_accelerator_keys(const std::string& label) override;
    Result<void> redirect_new_windows(const std::string& label,
                                      std::function<void(const std::string&)> handler) override;
    Result<void> show_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    Result<void> move_window(const std::string& label, int x, int y) override;
    Result<std::pair<int, int>> outer_size(const std::string& label) const override;
    Result<std::vector<MonitorRect>> monitors() const override;
    Result<void> create_child_view(const ChildViewSpec& spec) override;
    bool has_child_view(const std::string& label) const override;
    Result<void> set_child_view_bounds(const std::string& label, double x, double y, double width,
                                       double height) override;
    Result<void> navigate_child_view(const std::string& label, const std::string& url) override;
    Result<void> reload_child_view(const std::string& label) override;
    Result<void> eval_child_view(const std::string& label, const std::string& script) override;
    Result<void> set_child_view_visible(const std::string& label, bool visible) override;
    Result<void> close_child_view(const std::string& label) override;
    // Without a display only the test seam can answer; otherwise none.
    void show_file_dialog(const FileDialogSpec& spec, FileDialogDone done) override;
    std::optional<std::string> resource_dir() const override;

    // Main thread: runs posted work until `done` is true or the deadline passes.
    // Returns whether `done` became true. It looks at `done` again as soon as
    // work is posted, an event is emitted, exit is requested or wake() is
    // called; a condition that changes without any of them (a process that
    // ends) is looked at every 20 ms.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);
    // Any thread: run_until looks at its condition again at once. Call it after
    // changing what the condition reads, e.g. from a command's reply.
    void wake();
    // Main thread: runs the work posted so far.
    void pump();

    // Events emitted so far, in order (name, payload JSON).
    std::vector<std::pair<std::string, std::string>> events() const;
    // Called for each emitted event, on the emitting thread.
    void set_event_listener(std::function<void(const std::string&, const std::string&)> listener);

private:
    std::thread::id main_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::function<void(const std::string&, const std::string&)> listener_;
    std::optional<int> exit_code_;
    // Counts every post, event, exit request and wake(), so a change that
    // lands between run_until's look at its condition and its wait is seen.
    std::uint64_t wakes_ = 0;
};

}  // namespace qv::platform
