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

    // Main thread only, below.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual Result<void> eval_script(const std::string& label, const std::string& script) = 0;
    virtual Result<void> set_icon_png(const std::string& label, std::string_view png) = 0;
    virtual Result<void> focus(const std::string& label) = 0;
    // Turns the browser's own keyboard shortcuts (reload, zoom, print, find)
    // off in a window's page.
    virtual Result<void> disable_browser_accelerator_keys(const std::string& label) = 0;

    // Folder of the application's packaged resources, when known.
    virtual std::optional<std::string> resource_dir() const = 0;
};

// The webview shell of this platform.
std::unique_ptr<Shell> make_webview_shell();
// A shell without windows: the main thread is the caller's thread, which runs
// the queue of posted work in run_until(). Commands that need a window answer
// as they would without one. Used by qv-invoke and tests.
class HeadlessShell;
std::unique_ptr<HeadlessShell> make_headless_shell();

}  // namespace qv::platform
