#pragma once
// The application framework the core runs in: webview windows showing the
// embedded page, the page-to-core command channel, events to the page, run
// and window events, and work handed to the main thread.
//
// JSON crosses this interface as text so the platform layer needs no JSON
// library of ours.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::platform {

struct WindowSpec {
    std::string label;
    std::string title;
    std::string page;  // path of the page in the asset table, e.g. "index.html"
    int width = 800;   // logical pixels
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool focusable = true;
    bool click_through = false;
    bool skip_taskbar = false;
    // Only windows that may call commands get the command channel.
    bool ipc = false;
};

// A monitor's whole area in physical pixels.
struct MonitorRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// A webview inside an existing window, over a rectangle in logical pixels.
// It never gets the command channel or the core's events.
struct ChildViewSpec {
    std::string label;
    std::string parent;  // label of the window it sits in
    std::string url;
    double x = 0, y = 0, width = 1, height = 1;
    // Main thread: a load has started (false) or finished (true) at `url`.
    std::function<void(const std::string& url, bool finished)> on_load;
    // Main thread: the page asked for a new window at `url`; true allows it.
    std::function<bool(const std::string& url)> on_new_window;
};

// An off-screen webview that paints one file URL, for rendering pages to
// images. It has no command channel, no script-message handler and not the
// asset scheme; it never leaves its URL, opens no windows and downloads
// nothing, and its page cannot read other files by script. It loads nothing
// but that page and data: and blob: resources: no request leaves it. Closing
// it ends its page's work at once, a script that never returns included.
struct RenderWindowSpec {
    std::string label;
    std::string title;
    std::string url;
    int width = 800;  // logical pixels, the page's inner size
    int height = 600;
    // Main thread: a load has started (false) or finished (true) at `url`.
    std::function<void(const std::string& url, bool finished)> on_load;
};
enum class ImageEncoding { Png, Jpeg };
// Main thread, once: the answer of an asynchronous render window call.
using JsonTextDone = std::function<void(Result<std::string> json)>;
using ImageBytesDone = std::function<void(Result<std::string> bytes)>;
using DoneVoid = std::function<void(Result<void>)>;

enum class FileDialogKind { Folder, OpenFile, SaveFile };
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the leading full stop
};
struct FileDialogSpec {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::optional<std::string> title;
    std::optional<std::string> start_folder;
    std::optional<std::string> file_name;
    std::vector<FileDialogFilter> filters;
};
// The chosen path; none when cancelled or when no dialog could be shown.
using FileDialogDone = std::function<void(std::optional<std::string>)>;

// One asset as served to a page.
struct AssetResponse {
    std::string bytes;
    std::string mime;
};
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;

// One command call from a page. `body` is JSON text, unless `raw_body` is
// set, in which case the page sent bytes and `body` holds them.
struct IpcCall {
    std::string window_label;
    std::string name;
    std::string body;
    bool raw_body = false;
    // Exactly one call per IpcCall, from any thread: ok=true resolves the
    // page's promise with the JSON value `json`, ok=false rejects it with it.
    std::function<void(bool ok, std::string json)> reply;
};
// Returns false when no command has that name; the shell then rejects the
// call with "Command NAME not found".
using IpcHandler = std::function<bool(IpcCall call)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    std::optional<std::int32_t> exit_code;  // ExitRequested only
};
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized };

struct ShellHandlers {
    AssetResolver assets;
    // Sent with every HTML page the asset resolver serves; empty sends none.
    std::string content_security_policy;
    IpcHandler ipc;
    // Runs once on the main thread after the declared windows exist and
    // before the Ready run event. An error stops the application.
    std::function<Result<void>()> setup;
    std::function<void(const RunEvent&)> run_event;
    std::function<void(const std::string& label, WindowEventKind)> window_event;
    // Disposal of the application's resources, after the final Exit event.
    std::function<void()> dispose;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Creates the declared windows once the event loop runs, then calls the
    // handlers as documented above. Returns the exit code when the loop ends.
    virtual int run(std::vector<WindowSpec> windows, ShellHandlers handlers) = 0;

    // Any thread. Runs `work` on the main thread, in order of posting.
    virtual void post_main(std::function<void()> work) = 0;
    virtual bool on_main_thread() const = 0;

    // Any thread. Delivers an event to every webview's page.
    virtual void emit(std::string event, std::string payload_json) = 0;
    // Any thread. Ends the event loop with this exit code (after the
    // ExitRequested and Exit run events).
    virtual void request_exit(int code) = 0;

    // False for a shell without a window system (tools and tests).
    virtual bool has_window_system() const { return true; }

    // Main thread only, below.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual Result<void> eval_script(const std::string& label, const std::string& script) = 0;
    virtual Result<void> set_icon_png(const std::string& label, std::string_view png) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    // Brings a window forward for a later start of the program: shown,
    // raised and given the focus. `startup_id` is that start's desktop
    // start-up id, when it had one, so the window manager lets it through.
    virtual Result<void> present_window(const std::string& label, const std::string& startup_id) {
        (void)startup_id;
        return focus(label);
    }
    // Turns the browser's own keyboard shortcuts (reload, zoom, print, find)
    // off in a window's page.
    virtual Result<void> disable_browser_accelerator_keys(const std::string& label) = 0;

    // New-window requests of a window's page are refused and their address
    // handed to `handler` (which may open it elsewhere).
    virtual Result<void> redirect_new_windows(const std::string& label,
                                              std::function<void(const std::string& url)> handler) = 0;

    // Windows by label: show, hide, move (physical pixels), outer size.
    virtual Result<void> show_window(const std::string& label) = 0;
    virtual Result<void> hide_window(const std::string& label) = 0;
    virtual Result<void> move_window(const std::string& label, int x, int y) = 0;
    virtual Result<std::pair<int, int>> outer_size(const std::string& label) const = 0;
    virtual Result<std::vector<MonitorRect>> monitors() const = 0;

    // Child webviews, by their own label (unique among windows and views).
    virtual Result<void> create_child_view(const ChildViewSpec& spec) = 0;
    virtual bool has_child_view(const std::string& label) const = 0;
    virtual Result<void> set_child_view_bounds(const std::string& label, double x, double y,
                                               double width, double height) = 0;
    virtual Result<void> navigate_child_view(const std::string& label, const std::string& url) = 0;
    virtual Result<void> reload_child_view(const std::string& label) = 0;
    virtual Result<void> eval_child_view(const std::string& label, const std::string& script) = 0;
    virtual Result<void> set_child_view_visible(const std::string& label, bool visible) = 0;
    virtual Result<void> close_child_view(const std::string& label) = 0;

    // Render windows, by their own label; main thread only. A call that
    // cannot start answers its error at once and never calls `done`.
    virtual Result<void> create_render_window(const RenderWindowSpec&) {
        return err("no off-screen render window in this shell");
    }
    virtual bool has_render_window(const std::string&) const { return false; }
    // The script's value as JSON text ("null" for undefined); a thrown
    // exception is its message.
    virtual Result<void> eval_render_window(const std::string& label, const std::string&, JsonTextDone) {
        return err("render window not found: " + label);
    }
    // Done once the page's inner size is width by height.
    virtual Result<void> resize_render_window(const std::string& label, int, int, DoneVoid) {
        return err("render window not found: " + label);
    }
    // The document from its top left corner, cut or padded to width by
    // height, encoded as the given image.
    // A PNG of what a window's page shows now, whatever lies above it on the
    // screen. `done` runs on the main thread.
    virtual void capture_window(const std::string& label, ImageBytesDone done) {
        (void)label;
        done(err("This shell cannot capture windows"));
    }
    virtual Result<void> capture_render_window(const std::string& label, ImageEncoding, int, int,
                                               ImageBytesDone) {
        return err("render window not found: " + label);
    }
    virtual Result<void> close_render_window(const std::string& label) {
        return err("render window not found: " + label);
    }

    // Shows a file dialog with no owner window; `done` runs once on the main
    // thread with the answer.
    virtual void show_file_dialog(const FileDialogSpec& spec, FileDialogDone done) = 0;

    // Folder of the application's packaged resources, when known.
    virtual std::optional<std::string> resource_dir() const = 0;
};

// Test builds only: when QV_TEST_DIALOG_ANSWER is set, dialogs are answered
// from it instead of being shown ("cancel" gives none, anything else is the
// path), and each spec is appended as one JSON line to QV_TEST_DIALOG_LOG
// when that is set. None when the seam is off.
std::optional<std::optional<std::string>> test_dialog_answer(const FileDialogSpec& spec);

// The webview shell of this platform.
std::unique_ptr<Shell> make_webview_shell();
// A shell without windows: the main thread is the caller's thread, which runs
// the queue of posted work in run_until(). Commands that need a window answer
// as they would without one. Used by qv-invoke and tests.
class HeadlessShell;
std::unique_ptr<HeadlessShell> make_headless_shell();

}  // namespace qv::platform
