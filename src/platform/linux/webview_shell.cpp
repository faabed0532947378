// The webview shell on GTK 3 and WebKitGTK 4.1.
//
// Every window is a GtkWindow holding a GtkOverlay with one WebKitWebView;
// the overlay is where child webviews go. Pages come from the asset resolver
// through the qv:// scheme, and window.__QV__ (see webview_bridge.cpp) talks
// to the core through a script message handler with reply.
#include <gdk/gdk.h>
#include <glib.h>
#include <glib-unix.h>
#include <signal.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/app_shell.hpp"
#include "platform/env.hpp"
#include "platform/linux/file_dialog.hpp"
#include "platform/linux/render_window.hpp"
#include "platform/linux/webview_bridge.hpp"
#include "platform/process_info.hpp"

namespace qv::platform {
namespace {

using namespace webview;

// Work for the main thread, run in the order it was posted. GLib gives no
// ordering promise between separate idle sources, so one source drains one
// queue. The queue outlives the shell while replies still hold it; once
// closed it drops what it is given.
class MainQueue {
  public:
    // run calls this because the shell may be built on one thread and run on another. Until then
    // the thread that built the queue counts as the main one.
    void set_main_thread() { main_.store(std::this_thread::get_id()); }
    bool on_main() const { return std::this_thread::get_id() == main_.load(); }

    // Callable from any thread. The post that finds no source pending adds one, and later posts
    // only join the queue: three posts in a row give one idle source that runs all three in order.
    // The source is added after the lock is released.
    void post(std::function<void()> work) {
        bool schedule = false;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            queue_.push_back(std::move(work));
            if (!scheduled_) schedule = scheduled_ = true;
        }
        if (schedule) {
            // The source holds its own strong reference, deleted by the destroy notify, so the
            // queue stays alive until its drain is over even if the shell has let go of it.
            auto* keep = new std::shared_ptr<MainQueue>(self_.lock());
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep,
                            [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
        }
    }

    // Drops pending work and refuses new work.
    void close() {
        // Declared before the lock so that it is destroyed after the lock is released. Destroying
        // work can run ~PendingReply, which may call post and take the same mutex; with the lock
        // still held that would deadlock.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(queue_);
    }

    static std::shared_ptr<MainQueue> create() {
        auto q = std::shared_ptr<MainQueue>(new MainQueue);
        // Has to be set before the first post, which takes the idle source's reference from it.
        // The private constructor makes create the only way to get a queue.
        q->self_ = q;
        return q;
    }

  private:
    MainQueue() = default;

    static gboolean drain(gpointer data) {
        // Takes the whole queue in one swap and runs it without the lock, so work may post more
        // work. scheduled_ is cleared in the same locked step, so anything posted from then on
        // adds a new source and runs in a later batch.
        auto& q = **static_cast<std::shared_ptr<MainQueue>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(q.mu_);
            batch.swap(q.queue_);
            q.scheduled_ = false;
        }
        for (auto& work : batch) {
            {
                // close can't reach items already moved into the batch, so the flag is read again
                // before each one. Once it is set, the rest of the batch is destroyed without
                // running.
                std::lock_guard lock(q.mu_);
                if (q.closed_) return G_SOURCE_REMOVE;
            }
            work();
        }
        return G_SOURCE_REMOVE;
    }

    // Weak, since a strong reference to itself would keep the queue alive for ever.
    std::weak_ptr<MainQueue> self_;
    std::atomic<std::thread::id> main_{std::this_thread::get_id()};
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    // True from the post that adds an idle source until that source takes the queue. Guarded by
    // mu_, like queue_ and closed_.
    bool scheduled_ = false;
    bool closed_ = false;
};

// The one answer owed to a page call. The WebKit objects are only touched on
// the main thread; a call dropped without an answer is rejected rather than
// left pending for ever.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
  public:
    // Takes its own references on the reply and the context, because the answer may come long
    // after the signal handler that received them has returned.
    PendingReply(std::shared_ptr<MainQueue> queue, std::string name,
                 WebKitScriptMessageReply* reply, JSCContext* context)
        : queue_(std::move(queue)),
          name_(std::move(name)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        if (!reply_) return;
        std::string text = reply_envelope(
            false, json_string_literal("Command " + name_ + " ended without a reply"));
        // In the destructor shared_from_this is no longer usable, so the raw pointers are copied
        // into the posted work. finish then gives up the references they carry, and this object
        // may be gone by that time.
        auto* reply = reply_;
        auto* context = context_;
        if (queue_->on_main()) {
            finish(reply, context, text);
        } else {
            // If the queue is closed the objects leak: freeing them off the
            // main thread is worse.
            queue_->post([reply, context, text] { finish(reply, context, text); });
        }
    }

    void send(bool ok, std::string json) {
        // The first call wins, whichever thread it comes from, and later ones do nothing. That
        // lets on_ipc send a fallback answer without knowing whether a handler has answered
        // already.
        if (sent_.exchange(true)) return;
        std::string text = reply_envelope(ok, json);
        if (queue_->on_main()) {
            deliver(text);
        } else {
            // The work holds a shared reference, so the object and its WebKit pointers last until
            // deliver has run on the main thread.
            queue_->post(
                [self = shared_from_this(), text = std::move(text)] { self->deliver(text); });
        }
    }

  private:
    void deliver(const std::string& text) {
        finish(reply_, context_, text);
        // Null pointers tell the destructor that the answer is out and the references have been
        // given up.
        reply_ = nullptr;
        context_ = nullptr;
    }

    // Gives up one reference each on the reply and the context, so it may run only once for a
    // call. It is static because work posted by the destructor runs after the object is gone.
    static void finish(WebKitScriptMessageReply* reply, JSCContext* context,
                       const std::string& text) {
        // No copy is made here, so text must outlive the bytes. The length goes along with them,
        // so a zero byte in the text doesn't cut it short.
        GBytes* bytes = g_bytes_new_static(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    std::shared_ptr<MainQueue> queue_;
    std::string name_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> sent_{false};
};

class WebviewShell;

// State of one top-level window. windows_ owns it under its label, while the GTK and WebKit
// callbacks get the raw pointer as their data. on_destroy takes it out of the map, and after that
// the pointer must not be used.
struct Window {
    WebviewShell* shell = nullptr;
    WindowSpec spec;
    GtkWindow* window = nullptr;
    GtkWidget* overlay = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // our own reference
    bool accelerators_off = false;
    bool developer = false;
    // Counts over the window's whole life and is not set back after a reload that worked.
    int crash_reloads = 0;
    // The last geometry on_configure saw. The start values match no real window, so the first
    // event reports both a move and a resize.
    int x = INT_MIN, y = INT_MIN, width = -1, height = -1;
    std::function<void(const std::string&)> new_window_handler;
};

// A webview placed over part of a window. It runs in the default web context,
// where our scheme is not registered, and has neither the bridge script nor
// the command channel.
struct ChildView {
    WebviewShell* shell = nullptr;
    ChildViewSpec spec;
    WebKitWebView* view = nullptr;
};

// Keys the browser would act on by itself. Editing keys (copy, paste, undo,
// select all) stay with the page.
bool is_browser_accelerator(const GdkEventKey* event, bool developer) {
    const guint mods = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK |
                                       GDK_SUPER_MASK | GDK_META_MASK);
    // With Shift held the key value is the capital letter. Lowering it lets one case cover both,
    // so Ctrl+R and Ctrl+Shift+R each arrive at GDK_KEY_r. Lock keys are not in the mask above and
    // play no part.
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
    const bool alt = (mods & GDK_MOD1_MASK) != 0;
    const bool shift = (mods & GDK_SHIFT_MASK) != 0;
    // These keys count with or without modifiers, so this switch comes before the tests for Ctrl
    // and Alt.
    switch (key) {
        case GDK_KEY_F5:  // reload
        case GDK_KEY_F3:  // find next
        case GDK_KEY_F7:  // caret browsing
        case GDK_KEY_Back:
        case GDK_KEY_Forward:
        case GDK_KEY_Refresh:
        case GDK_KEY_Reload:
        case GDK_KEY_ZoomIn:
        case GDK_KEY_ZoomOut:
        case GDK_KEY_Print:
            return true;
        case GDK_KEY_F12:  // inspector
            return !developer;
        default:
            break;
    }
    // Alt with an arrow or Home moves through the history or to the start page. With Ctrl and Alt
    // held together neither this test nor the next one matches, and the key goes to the page.
    if (alt && !ctrl) {
        return key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_Home ||
               key == GDK_KEY_KP_Left || key == GDK_KEY_KP_Right;
    }
    if (!ctrl || alt) return false;
    switch (key) {
        case GDK_KEY_r:     // reload
        case GDK_KEY_p:     // print
        case GDK_KEY_f:     // find
        case GDK_KEY_g:     // find next / previous
        case GDK_KEY_u:     // view source
        case GDK_KEY_s:     // save page
        case GDK_KEY_o:     // open file
        case GDK_KEY_plus:  // zoom
        case GDK_KEY_equal:
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
        case GDK_KEY_KP_Insert:
            return true;
        // Plain Ctrl+C is copy and stays with the page. Only with Shift do these three open the
        // developer tools, and then they are held back unless the window is in developer mode.
        case GDK_KEY_i:  // inspector, console, element picker
        case GDK_KEY_j:
        case GDK_KEY_c:
            return shift && !developer;
        default:
            return false;
    }
}

// Replaces this process with a fresh run of the same program and arguments,
// after the exit path has run. Returns only when that fails.
void restart_process() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument ends in a zero byte, so "app\0--x\0" gives "app" and "--x". Two zero bytes in
    // a row give an empty argument, which is kept, since dropping it would shift the later ones. A
    // tail without a zero byte is taken as the last argument.
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on. execv
    // needs the closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A successful execv replaces the process without running exit handlers, so output still in
    // the buffers would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // The link names the running program itself, so this works even when the first argument is a
    // bare name or a relative path.
    if (!args.empty()) ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "Failed to restart the application: %s\n", std::strerror(errno));
}

// The time stamp a desktop start-up id ends with ("..._TIME12345"), else
// the current time.
guint32 startup_time(const std::string& id) {
    const auto at = id.rfind("_TIME");
    // The last "_TIME" counts, and at least one character must follow it: "host-7_TIME345" gives
    // 345, while "host-7_TIME" gives the current time.
    if (at == std::string::npos || at + 5 >= id.size()) return GDK_CURRENT_TIME;
    guint64 t = 0;
    for (char c : id.substr(at + 5)) {
        // t is tested before it grows, so at this point it is at most 4294967295 and ten times
        // that still fits in 64 bits. The test after the loop catches a number that passes the
        // limit on its last digit, such as 4294967296.
        if (c < '0' || c > '9' || t > 0xffffffffu) return GDK_CURRENT_TIME;
        t = t * 10 + static_cast<guint64>(c - '0');
    }
    return t > 0xffffffffu ? GDK_CURRENT_TIME : static_cast<guint32>(t);
}

// Takes over the error and frees it, so the caller must not use it afterwards. Null is allowed and
// gives "unknown error".
std::string error_text(GError* error) {
    std::string s = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return s;
}

// Owns the windows and panes and links them to the core's handlers. run creates the first windows
// and stays in gtk_main until the end. post_main, emit and request_exit only queue work and so may
// come from other threads; the calls that touch GTK belong on the main thread. Pages call in
// through on_ipc and on_scheme_request, and events go out through deliver_event. A normal end goes
// through begin_exit, which makes gtk_main return.
class WebviewShell final : public Shell {
  public:
    WebviewShell() : queue_(MainQueue::create()), bridge_(bridge_script()) {}

    ~WebviewShell() override {
        // Closed first, because queued work may have captured this shell and must not run once it
        // is gone. Setting exiting_ then keeps on_destroy from asking for an exit, and the web
        // context is released after the views that use it.
        queue_->close();
        // Windows left over go without telling handlers that may be gone.
        handlers_ = {};
        exiting_ = true;
        destroy_all_windows();
        if (context_) g_object_unref(context_);
    }

    // Blocks until the main loop ends and returns the exit code. A missing display, a first window
    // that can't be made or a failed setup gives 101.
    int run(std::vector<WindowSpec> windows, ShellHandlers handlers) override {
        handlers_ = std::move(handlers);
        queue_->set_main_thread();
        if (!g_get_prgname()) g_set_prgname("quorvel");
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fprintf(stderr, "Failed to open a display for the application windows\n");
            return 101;
        }
        // create_window tests this flag, so it has to be set before the loop below. The web
        // context must exist by then as well, since the first view is built on it.
        gtk_ready_ = true;
        make_context();
        for (const auto& spec : windows) {
            if (auto r = create_window(spec); !r) {
                std::fprintf(stderr, "Failed to create window %s: %s\n", spec.label.c_str(),
                             r.error().c_str());
                // Set before the windows go, so that on_destroy doesn't queue an exit for a main
                // loop that never started.
                exiting_ = true;
                destroy_all_windows();
                return 101;
            }
        }
        // Setup and Ready come first, before work posted meanwhile.
        g_idle_add_full(G_PRIORITY_HIGH, &WebviewShell::on_started, this, nullptr);
        // A termination signal closes the main window: the same exit path,
        // ending what closing ends and sparing what it spares.
        std::vector<guint> signal_sources;
        // GLib calls on_exit_signal from the main loop and not from inside the signal handler
        // itself, so the callback is free to use GTK and take locks.
        for (int signo : {SIGTERM, SIGINT, SIGHUP})
            signal_sources.push_back(g_unix_signal_add(signo, &WebviewShell::on_exit_signal, this));
        gtk_main();
        // The callback asks to be kept each time it runs, so its sources are still installed here
        // and still point at this shell.
        for (guint id : signal_sources) g_source_remove(id);
        // Threads and kept replies may go on posting. Their work is now dropped, as no loop is
        // left to run it. A restart comes after this, when the windows are gone and dispose has
        // run.
        queue_->close();
        if (restart_) restart_process();
        return exit_code_;
    }

    void post_main(std::function<void()> work) override { queue_->post(std::move(work)); }
    bool on_main_thread() const override { return queue_->on_main(); }

    void emit(std::string event, std::string payload_json) override {
        // Queued even on the main thread, which keeps events in order with other posted work. The
        // windows are looked up when the work runs, so one opened in the meantime can still get
        // the event.
        queue_->post([this, event = std::move(event), payload = std::move(payload_json)] {
            deliver_event(event, payload);
        });
    }

    void request_exit(int code) override {
        // Queued even when called on the main thread, so the calling handler returns before its
        // window is destroyed, and work posted earlier runs first.
        queue_->post([this, code] { begin_exit(code); });
    }

    // Builds from the inside out: content manager with the bridge, web view, GTK window, overlay,
    // signals and then the page load. Errors are returned only before anything has been made, so
    // there is nothing to undo on those paths.
    Result<void> create_window(const WindowSpec& spec) override {
        if (!gtk_ready_) return err("The window system is not running");
        if (windows_.count(spec.label))
            return err("a window labelled " + spec.label + " exists already");
        auto owned = std::make_unique<Window>();
        Window* w = owned.get();
        w->shell = this;
        w->spec = spec;
        const auto dev = get_env("DRAVIK_DEV");
        w->developer = dev && *dev == "1";

        w->content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(bridge_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
        // The script above goes into the window either way. Without the channel the page still
        // gets window.__QV__, but its ipc is false and invoke rejects at once, while events still
        // arrive.
        if (spec.ipc) {
            const std::string channel(kChannel);
            webkit_user_content_manager_register_script_message_handler_with_reply(
                w->content, channel.c_str(), nullptr);
            // The part after "::" limits the signal to messages sent through this one handler
            // name.
            const std::string signal = "script-message-with-reply-received::" + channel;
            g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&WebviewShell::on_ipc), w);
        }

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, w->developer);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, w->developer);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // Our pages are plain documents (no WebGL, video or 3D layers). Composited
        // rendering would give the page process a GL context and layer buffers,
        // about 120 MiB at idle on a software GL; drawing without it keeps the
        // same pixels at a fraction of that.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Every window after the first is related to an open one, so all our
        // own pages share one web process instead of one each; the content
        // manager and settings stay the window's own. The related view
        // brings our web context with it.
        if (WebKitWebView* related = any_window_view()) {
            w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", w->content,
                                                   "settings", settings, nullptr));
        } else {
            // The first window names the web context itself. A view takes its context and content
            // manager only while it is being constructed, so they are passed as properties here
            // and not set later.
            w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                   "user-content-manager", w->content,
                                                   "settings", settings, nullptr));
        }
        g_object_unref(settings);

        w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        GtkWindow* win = w->window;
        gtk_window_set_title(win, spec.title.c_str());
        gtk_window_set_default_size(win, spec.width, spec.height);
        gtk_window_set_resizable(win, spec.resizable);
        gtk_window_set_decorated(win, spec.decorations);
        gtk_window_set_keep_above(win, spec.always_on_top);
        gtk_window_set_accept_focus(win, spec.focusable);
        gtk_window_set_focus_on_map(win, spec.focusable);
        gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
        if (spec.min_width || spec.min_height) {
            GdkGeometry geometry{};
            // One bound is enough to set the hint; the one left out counts as 0.
            geometry.min_width = spec.min_width.value_or(0);
            geometry.min_height = spec.min_height.value_or(0);
            gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        // `shadow` needs nothing here: GTK draws a shadow only around its own
        // decorations, and an undecorated window has none.
        if (spec.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
                // The visual has to be chosen before the window is realized, so this comes before
                // the window is shown. A screen without an RGBA visual leaves the default one in
                // place.
                gtk_widget_set_visual(GTK_WIDGET(win), visual);
            }
            gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
        if (spec.click_through) {
            // An empty input shape lets every pointer event through to the
            // windows below; GTK applies it again whenever the window is
            // realized.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(win), empty);
            cairo_region_destroy(empty);
        }

        w->overlay = gtk_overlay_new();
        // GTK sizes a window that can't be resized by what its content asks for and not by the
        // default size, so the overlay has to ask for the full size.
        if (!spec.resizable) gtk_widget_set_size_request(w->overlay, spec.width, spec.height);
        gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
        gtk_container_add(GTK_CONTAINER(win), w->overlay);

        // The signals are connected before the window is shown, so its first focus and geometry
        // events are not missed.
        g_signal_connect(win, "delete-event", G_CALLBACK(&WebviewShell::on_delete), w);
        g_signal_connect(win, "destroy", G_CALLBACK(&WebviewShell::on_destroy), w);
        g_signal_connect(win, "focus-in-event", G_CALLBACK(&WebviewShell::on_focus_in), w);
        g_signal_connect(win, "configure-event", G_CALLBACK(&WebviewShell::on_configure), w);
        g_signal_connect(win, "key-press-event", G_CALLBACK(&WebviewShell::on_key), w);
        g_signal_connect(w->view, "web-process-terminated",
                         G_CALLBACK(&WebviewShell::on_web_process_terminated), w);
        // No page opens a second webview window; see redirect_new_windows.
        g_signal_connect(w->view, "create", G_CALLBACK(&WebviewShell::on_window_create), w);

        std::string page = spec.page;
        while (!page.empty() && page.front() == '/') page.erase(0, 1);
        const std::string uri = std::string(kOrigin) + "/" + page;
        webkit_web_view_load_uri(w->view, uri.c_str());

        // Shows the contents but not the window, which stays hidden unless spec.visible is set.
        // show_window then only has to show the toplevel.
        gtk_widget_show_all(w->overlay);
        // Stored before the window is shown, so a handler called during the show already finds it
        // by its label. w stays valid, because only the owning pointer moves.
        windows_.emplace(spec.label, std::move(owned));
        if (spec.visible) gtk_widget_show(GTK_WIDGET(win));
        return {};
    }

    bool has_window(const std::string& label) const override { return windows_.count(label) != 0; }

    Result<void> eval_script(const std::string& label, const std::string& script) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        // Does not wait for the script. No callback is passed, so a success here means that the
        // window exists and not that the script ran without error.
        webkit_web_view_evaluate_javascript(w->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    }

    Result<void> set_icon_png(const std::string& label, std::string_view png) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        GError* error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
        if (!loader) return err("Failed to decode the window icon: " + error_text(error));
        const bool written = gdk_pixbuf_loader_write(
            loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
        GError* close_error = nullptr;
        // A loader must be closed even after a failed write. In that case the error of the close
        // is not asked for, and the one from the write, which holds the cause, is reported below.
        const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
        if (!written || !closed) {
            g_object_unref(loader);
            return err("Failed to decode the window icon: " +
                       error_text(written ? close_error : error));
        }
        // Borrowed from the loader. The window takes its own reference, so the loader can be
        // released right after the icon is set.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (!pixbuf) {
            g_object_unref(loader);
            return err("Failed to decode the window icon: no image");
        }
        gtk_window_set_icon(w->window, pixbuf);
        g_object_unref(loader);
        return {};
    }

    Result<void> focus(const std::string& label) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        gtk_window_present(w->window);
        // Raising the window doesn't choose a widget inside it, so the page is given the keyboard
        // focus by name.
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    }

    Result<void> present_window(const std::string& label, const std::string& startup_id) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        // The id carries the time of the user's launch; a raise stamped with
        // it is not taken for focus stealing.
        if (!startup_id.empty()) gtk_window_set_startup_id(w->window, startup_id.c_str());
        // An empty id, or one without a usable time, gives GDK_CURRENT_TIME, and the call then
        // acts like a plain present.
        gtk_window_present_with_time(w->window, startup_time(startup_id));
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    }

    Result<void> disable_browser_accelerator_keys(const std::string& label) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        // on_key reads the flag at each key press, so this works at once on an open window.
        // Nothing in the shell turns it off again.
        w->accelerators_off = true;
        return {};
    }

    Result<void> redirect_new_windows(const std::string& label,
                                      std::function<void(const std::string&)> handler) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        // Replaces an earlier handler. An empty one is allowed: on_window_create then refuses the
        // new window without telling anybody.
        w->new_window_handler = std::move(handler);
        return {};
    }

    Result<void> show_window(const std::string& label) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        gtk_widget_show(GTK_WIDGET(w->window));
        // The GDK window may exist only after the show, so the empty input shape is put on it
        // here.
        if (w->spec.click_through) apply_click_through(w);
        return {};
    }

    Result<void> hide_window(const std::string& label) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        gtk_widget_hide(GTK_WIDGET(w->window));
        return {};
    }

    Result<void> move_window(const std::string& label, int x, int y) override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
        // The caller counts in device pixels and GTK in logical ones. At scale 2 an x of 300
        // becomes 150, and 301 does too, as the division drops the rest.
        gtk_window_move(w->window, x / scale, y / scale);
        return {};
    }

    Result<std::pair<int, int>> outer_size(const std::string& label) const override {
        Window* w = find(label);
        if (!w) return err("window not found: " + label);
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        // A realized window has frame extents, which include the borders of the window manager.
        // Before that only the size of the window itself is known. Either way the result is in
        // device pixels: a width of 800 at scale 2 gives 1600.
        if (gdk && gtk_widget_get_realized(GTK_WIDGET(w->window))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            return std::pair<int, int>(frame.width * scale, frame.height * scale);
        }
        int width = 0, height = 0;
        gtk_window_get_size(w->window, &width, &height);
        return std::pair<int, int>(width * scale, height * scale);
    }

    Result<std::vector<MonitorRect>> monitors() const override {
        if (!gtk_ready_) return err("The window system is not running");
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return err("no display");
        std::vector<MonitorRect> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (!m) continue;
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            // Each monitor is turned into device pixels with its own scale: one at 1920,0 with
            // 1280x720 at scale 2 is listed as 3840,0 with 2560x1440.
            const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
            out.push_back(MonitorRect{g.x * scale, g.y * scale, g.width * scale, g.height * scale});
        }
        return out;
    }

    Result<void> create_child_view(const ChildViewSpec& spec) override {
        Window* parent = find(spec.parent);
        if (!parent) return err("window not found: " + spec.parent);
        if (windows_.count(spec.label) || children_.count(spec.label))
            return err("a webview labelled " + spec.label + " exists already");
        auto owned = std::make_unique<ChildView>();
        ChildView* c = owned.get();
        c->shell = this;
        c->spec = spec;
        c->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        // Script-opened windows must reach the new-window handler (which
        // refuses them) rather than being dropped by the popup blocker.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(c->view), TRUE);
        g_signal_connect(c->view, "load-changed", G_CALLBACK(&WebviewShell::on_child_load), c);
        g_signal_connect(c->view, "create", G_CALLBACK(&WebviewShell::on_child_create), c);
        g_signal_connect(c->view, "destroy", G_CALLBACK(&WebviewShell::on_child_destroy), c);
        GtkWidget* widget = GTK_WIDGET(c->view);
        // Aligning to the start pins the pane to the top left corner of the overlay, so the
        // margins place_child sets act as its x and y. They are set before the pane is added, so
        // its first layout is already right.
        gtk_widget_set_halign(widget, GTK_ALIGN_START);
        gtk_widget_set_valign(widget, GTK_ALIGN_START);
        place_child(c, spec.x, spec.y, spec.width, spec.height);
        gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), widget);
        // Stored before the load begins, so an on_load callback can already find the pane by its
        // label.
        children_.emplace(spec.label, std::move(owned));
        webkit_web_view_load_uri(c->view, spec.url.c_str());
        return {};
    }

    bool has_child_view(const std::string& label) const override {
        return children_.count(label) != 0;
    }

    Result<void> set_child_view_bounds(const std::string& label, double x, double y, double width,
                                       double height) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        place_child(c, x, y, width, height);
        return {};
    }

    Result<void> navigate_child_view(const std::string& label, const std::string& url) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        webkit_web_view_load_uri(c->view, url.c_str());
        return {};
    }

    Result<void> reload_child_view(const std::string& label) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        webkit_web_view_reload(c->view);
        return {};
    }

    Result<void> eval_child_view(const std::string& label, const std::string& script) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        webkit_web_view_evaluate_javascript(c->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    }

    Result<void> set_child_view_visible(const std::string& label, bool visible) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        gtk_widget_set_visible(GTK_WIDGET(c->view), visible);
        return {};
    }

    Result<void> close_child_view(const std::string& label) override {
        ChildView* c = find_child(label);
        if (!c) return err("webview not found: " + label);
        gtk_widget_destroy(GTK_WIDGET(c->view));  // on_child_destroy drops the entry
        return {};
    }

    Result<void> create_render_window(const RenderWindowSpec& spec) override {
        if (!gtk_ready_) return err("no window system");
        if (windows_.count(spec.label) || children_.count(spec.label))
            return err("a webview labelled " + spec.label + " exists already");
        return render_windows_.create(spec);
    }
    bool has_render_window(const std::string& label) const override { return render_windows_.has(label); }
    Result<void> eval_render_window(const std::string& label, const std::string& script,
                                    JsonTextDone done) override {
        return render_windows_.eval(label, script, std::move(done));
    }
    Result<void> resize_render_window(const std::string& label, int width, int height, DoneVoid done) override {
        return render_windows_.resize(label, width, height, std::move(done));
    }
    // done is called once, before this returns, with either the PNG bytes or an error.
    void capture_window(const std::string& label, ImageBytesDone done) override {
        Window* w = find(label);
        if (!w || !w->window) {
            done(err("No window labelled " + label));
            return;
        }
        // The toplevel draws itself with every child: the page and any pane
        // laid over it, whatever covers the window on the screen.
        GtkWidget* top = GTK_WIDGET(w->window);
        // These are logical pixels, so a window of 800x600 gives an image of that size at any
        // scale. The lower bound of 1 below keeps the surface from being empty.
        const int width = gtk_widget_get_allocated_width(top);
        const int height = gtk_widget_get_allocated_height(top);
        cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));
        cairo_t* cr = cairo_create(shot);
        gtk_widget_draw(top, cr);
        cairo_destroy(cr);
        cairo_surface_flush(shot);
        std::string bytes;
        // cairo hands over the PNG in pieces, which the callback appends in order. It captures
        // nothing, as a plain C function pointer is needed, so the string comes in through the
        // closure argument.
        const cairo_status_t st = cairo_surface_write_to_png_stream(
            shot,
            [](void* closure, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
                return CAIRO_STATUS_SUCCESS;
            },
            &bytes);
        cairo_surface_destroy(shot);
        if (st != CAIRO_STATUS_SUCCESS)
            done(err(std::string("Could not encode PNG: ") + cairo_status_to_string(st)));
        else
            done(std::move(bytes));
    }
    Result<void> capture_render_window(const std::string& label, ImageEncoding encoding, int width, int height,
                                       ImageBytesDone done) override {
        return render_windows_.capture(label, encoding, width, height, std::move(done));
    }
    Result<void> close_render_window(const std::string& label) override { return render_windows_.close(label); }

    void show_file_dialog(const FileDialogSpec& spec, FileDialogDone done) override {
        // A test answer takes the place of the dialog and is looked for first, so it works without
        // a display. On these two early paths done runs before the call returns; otherwise it
        // passes to the native dialog.
        if (auto answer = test_dialog_answer(spec)) {
            done(*answer);
            return;
        }
        if (!gtk_ready_) {
            done(std::nullopt);
            return;
        }
        show_native_file_dialog(spec, std::move(done));
    }

    // The folder of the running executable: the build and the installed
    // program both keep bundle/ and the other packaged resources beside it.
    std::optional<std::string> resource_dir() const override {
        auto exe = current_executable_path();
        if (!exe || !exe->has_parent_path()) return std::nullopt;
        return exe->parent_path().string();
    }

  private:
    ChildView* find_child(const std::string& label) const {
        auto it = children_.find(label);
        return it == children_.end() ? nullptr : it->second.get();
    }

    // Adding 0.5 rounds to the nearest pixel for values from 0 up: 10.4 gives 10 and 10.5 gives
    // 11. Width and height never go below 1, so a pane given no size still has a valid one.
    static void place_child(ChildView* c, double x, double y, double width, double height) {
        GtkWidget* widget = GTK_WIDGET(c->view);
        gtk_widget_set_margin_start(widget, static_cast<int>(x + 0.5));
        gtk_widget_set_margin_top(widget, static_cast<int>(y + 0.5));
        gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(width + 0.5)),
                                    std::max(1, static_cast<int>(height + 0.5)));
    }

    // Sets the shape twice: on the widget, where GTK keeps it for the next time the window is
    // realized, and on the GDK window if there is one, where it takes effect now.
    static void apply_click_through(Window* w) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(w->window), empty);
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window)))
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    }

    // A missing action, request or address gives an empty string, so the handlers that get the
    // result need not deal with null.
    static std::string navigation_uri(WebKitNavigationAction* action) {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return uri ? uri : "";
    }

    // Returning null tells WebKit that no view was made for the request, so the page's attempt to
    // open a window ends here. The handler only learns the address.
    static GtkWidget* on_window_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (w->new_window_handler) w->new_window_handler(navigation_uri(action));
        return nullptr;
    }

    static GtkWidget* on_child_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* c = static_cast<ChildView*>(data);
        // Opening a window would need a webview to return; the pane has none to give.
        if (c->spec.on_new_window) (void)c->spec.on_new_window(navigation_uri(action));
        return nullptr;
    }

    static void on_child_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* c = static_cast<ChildView*>(data);
        if (!c->spec.on_load) return;
        // Redirects and commits in between are passed over, so the callback sees false at the
        // start and true at the end. WebKit also reports a finish after a failed load, so true
        // doesn't mean that the page loaded well.
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        c->spec.on_load(uri ? uri : "", event == WEBKIT_LOAD_FINISHED);
    }

    static void on_child_destroy(GtkWidget*, gpointer data) {
        auto* c = static_cast<ChildView*>(data);
        WebviewShell* self = c->shell;
        // This runs both when close_child_view destroys the pane and when its window goes and
        // takes the pane along. The handlers are cut first, so no later signal from the view can
        // carry a pointer to the freed entry.
        g_signal_handlers_disconnect_by_data(c->view, c);
        auto node = self->children_.extract(c->spec.label);  // `c` lives to the end of this scope
    }

    // The view of an open window; all of them run in the same web process.
    WebKitWebView* any_window_view() const {
        return windows_.empty() ? nullptr : windows_.begin()->second->view;
    }

    // The pointer is borrowed from windows_ and ends with the window, so it must not be kept
    // across a return to the main loop. Null means that no window has the label.
    Window* find(const std::string& label) const {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    void make_context() {
        if (context_) return;
        context_ = webkit_web_context_new();
        const std::string scheme(kScheme);
        webkit_web_context_register_uri_scheme(context_, scheme.c_str(),
                                               &WebviewShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // A secure, CORS-enabled origin: module scripts and fetch() of our
        // own assets work as they would over https.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        // Under the C locale the page's navigator.language is "C", which
        // Intl refuses as a language tag: number and date formatting there
        // would throw. Such a session gets plain English instead.
        const char* locale = nullptr;
        // The first variable that is set and not empty decides, in the order of precedence POSIX
        // gives for messages.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(name);
            if (v && *v) {
                locale = v;
                break;
            }
        }
        const std::string_view l = locale ? locale : "";
        // The "C." prefix catches names such as C.UTF-8, while de_DE.UTF-8 passes and leaves
        // WebKit its own choice of languages.
        if (l.empty() || l == "C" || l == "POSIX" || l.rfind("C.", 0) == 0) {
            const gchar* languages[] = {"en-US", nullptr};
            webkit_web_context_set_preferred_languages(context_, languages);
        }
    }

    void window_event(Window* w, WindowEventKind kind) {
        if (handlers_.window_event) handlers_.window_event(w->spec.label, kind);
    }

    void run_event(RunEventKind kind, std::optional<std::int32_t> code = std::nullopt) {
        if (handlers_.run_event) handlers_.run_event(RunEvent{kind, code});
    }

    void destroy_all_windows() {
        render_windows_.close_all();
        // Each destroy runs on_destroy, which takes the window out of windows_. Looping over the
        // map itself would step through an entry that has just been removed, so the pointers are
        // collected first.
        std::vector<GtkWindow*> all;
        for (auto& [label, w] : windows_) all.push_back(w->window);
        for (GtkWindow* win : all) gtk_widget_destroy(GTK_WIDGET(win));
    }

    // Handlers hear of the end in a fixed order: ExitRequested while the windows still exist,
    // Destroyed for each of them, then Exit and dispose. A second call, also one made by a handler
    // along the way, returns at once. A missing code means that the last window was closed;
    // handlers see it as missing, and the process ends with 0.
    void begin_exit(std::optional<std::int32_t> code) {
        if (exiting_) return;
        exiting_ = true;
        run_event(RunEventKind::ExitRequested, code);
        destroy_all_windows();
        run_event(RunEventKind::Exit);
        if (handlers_.dispose) handlers_.dispose();
        exit_code_ = code.value_or(0);
        gtk_main_quit();
    }

    void deliver_event(const std::string& event, const std::string& payload) {
        const std::string script = deliver_event_script(event, payload);
        for (auto& [label, w] : windows_) {
            // The current address is read at each delivery, since a window can move to another
            // page. A view without an address yet is skipped.
            const char* uri = webkit_web_view_get_uri(w->view);
            // Remote content never sees the core's events.
            if (!uri || !is_own_page(uri)) continue;
            webkit_web_view_evaluate_javascript(w->view, script.data(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // ---- GTK and WebKit callbacks (main thread) ----

    static gboolean on_started(gpointer data) {
        auto* self = static_cast<WebviewShell*>(data);
        // Runs inside the main loop, so setup may create windows and post work. Ready follows a
        // successful setup, or comes straight away when there is none.
        if (self->handlers_.setup) {
            auto r = self->handlers_.setup();
            if (!r) {
                std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
                std::fflush(stderr);
                // The application never started: its windows go silently.
                self->handlers_.window_event = nullptr;
                // Keeps on_destroy from queuing an exit for the last window. This path doesn't go
                // through begin_exit, so ExitRequested, Exit and dispose are not called, and run
                // returns the 101 set here.
                self->exiting_ = true;
                self->exit_code_ = 101;
                self->destroy_all_windows();
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
        }
        self->run_event(RunEventKind::Ready);
        return G_SOURCE_REMOVE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<WebviewShell*>(data);
        const std::string path = asset_path_of(webkit_uri_scheme_request_get_uri(request));
        std::optional<AssetResponse> asset;
        if (!path.empty() && self->handlers_.assets) asset = self->handlers_.assets(path);
        guint status = 200;
        const char* reason = "OK";
        if (!asset) {
            asset = AssetResponse{"Not found", "text/plain; charset=utf-8"};
            status = 404;
            reason = "Not Found";
        }
        if (asset->mime.empty()) asset->mime = "application/octet-stream";
        // The body moves to the heap and is deleted by GLib when the last user of the bytes is
        // done. WebKit may read the stream after this callback has returned, so a local string
        // would not live long enough.
        auto* bytes = new std::string(std::move(asset->bytes));
        const gsize size = bytes->size();
        GBytes* body = g_bytes_new_with_free_func(
            bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        g_bytes_unref(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, status, reason);
        webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
        // The content type again as a header, so fetch() sees it, and the
        // page's security policy with every document.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-cache");
        const auto& csp = self->handlers_.content_security_policy;
        // Looking for the type at position 0 is a test of the start, so "text/html; charset=utf-8"
        // counts as a document too.
        if (!csp.empty() && asset->mime.rfind("text/html", 0) == 0) {
            soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
        }
        // The response takes over the headers, so they are not released here, unlike the response
        // and the stream below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Handles one invoke from a page. The PendingReply is made before any check, so each way out
    // below ends in an answer, even if a handler drops its reply. TRUE tells WebKit that the reply
    // is taken care of, now or later.
    static gboolean on_ipc(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<Window*>(data);
        WebviewShell* self = w->shell;

        // Reads one string field of the message. Any other type, or a field that isn't there,
        // gives an empty string. The text is fetched as bytes with a length, so a zero byte inside
        // it is kept.
        auto property = [message](const char* key) -> std::string {
            JSCValue* v = jsc_value_object_get_property(message, key);
            std::string s;
            if (v && jsc_value_is_string(v)) {
                GBytes* bytes = jsc_value_to_string_as_bytes(v);
                gsize n = 0;
                const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                s.assign(p ? p : "", n);
                g_bytes_unref(bytes);
            }
            if (v) g_object_unref(v);
            return s;
        };
        const bool well_formed = jsc_value_is_object(message);
        std::string name = well_formed ? property("n") : std::string();
        auto pending = std::make_shared<PendingReply>(self->queue_, name, reply,
                                                      jsc_value_get_context(message));

        // The address is read at the time of the call, because the window may have gone to another
        // page since it was opened, and the channel is still registered there.
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || !is_own_page(uri)) {
            pending->send(
                false,
                json_string_literal("The command channel is only open to the application's pages"));
            return TRUE;
        }
        if (!well_formed) {
            pending->send(false, json_string_literal("Malformed command call"));
            return TRUE;
        }

        IpcCall call;
        call.window_label = w->spec.label;
        call.name = name;
        call.body = property("b");
        JSCValue* raw = jsc_value_object_get_property(message, "r");
        call.raw_body = raw && jsc_value_to_boolean(raw);
        if (raw) g_object_unref(raw);
        // The page sends binary arguments as base64 and sets "r". The bytes 1, 2, 3 arrive as
        // "AQID" and become three bytes again here. The decoded length is used, since the data may
        // hold zero bytes.
        if (call.raw_body) {
            gsize n = 0;
            guchar* decoded = g_base64_decode(call.body.c_str(), &n);
            call.body.assign(reinterpret_cast<const char*>(decoded), n);
            g_free(decoded);
        }
        if (call.name.rfind("plugin:", 0) == 0) {
            // The framework's own commands: answered here, never traced.
            self->plugin_call(call, *pending);
            return TRUE;
        }
        // The handler may keep this and call it later from another thread. Each copy keeps the
        // pending reply alive; when the last copy goes without an answer, the destructor of
        // PendingReply rejects the call.
        call.reply = [pending](bool ok, std::string json) { pending->send(ok, std::move(json)); };

        const bool found = self->handlers_.ipc && self->handlers_.ipc(std::move(call));
        // call was moved away above, so the message uses the separate copy of the name. If the
        // handler did reply and still returned false, this second answer is ignored.
        if (!found) pending->send(false, json_string_literal("Command " + name + " not found"));
        return TRUE;
    }

    // plugin:process|exit {code?} and plugin:process|restart, the page's way
    // to end or restart the application.
    void plugin_call(const IpcCall& call, PendingReply& pending) {
        if (call.name == "plugin:process|exit") {
            std::int32_t code = 0;
            // Exceptions are turned off, so a body that isn't JSON gives a discarded value. That
            // is no object, and the code stays 0, as it does for a missing or null one.
            const auto args = nlohmann::json::parse(call.body, nullptr, false);
            if (!call.raw_body && args.is_object() && args.contains("code") &&
                !args["code"].is_null()) {
                const auto& c = args["code"];
                // Checked in 64 bits before the value is narrowed: 1.5 is refused for its type and
                // 2147483648 for its size.
                if (!c.is_number_integer() || c.get<std::int64_t>() < INT32_MIN ||
                    c.get<std::int64_t>() > INT32_MAX) {
                    pending.send(false,
                                 json_string_literal("invalid args `code` for command `exit`: "
                                                     "expected an i32, found " +
                                                     c.dump()));
                    return;
                }
                code = c.get<std::int32_t>();
            }
            // The answer goes out first, since the exit destroys the page that is waiting for it.
            pending.send(true, "null");
            request_exit(code);
        } else if (call.name == "plugin:process|restart") {
            pending.send(true, "null");
            queue_->post([this] {
                // Tested inside the queued work, so a restart asked for while an exit is already
                // under way doesn't turn that exit into a restart.
                if (exiting_) return;
                restart_ = true;
                begin_exit(0);
            });
        } else {
            pending.send(false, json_string_literal("Command " + call.name + " not found"));
        }
    }

    static gboolean on_exit_signal(gpointer data) {
        auto* self = static_cast<WebviewShell*>(data);
        // The source stays installed, so a repeated signal during the exit lands here and does
        // nothing, where the default action would kill the process.
        if (self->exiting_) return G_SOURCE_CONTINUE;
        if (Window* main = self->find("main")) {
            // A handler that requests an exit with its own code gets into the queue before the
            // line below. begin_exit obeys the first request and ignores the second, so the 0
            // counts only if the handler asked for nothing. Without a main window there is nobody
            // to ask, and the exit begins at once.
            self->window_event(main, WindowEventKind::CloseRequested);
            self->request_exit(0);  // after the handler's own request, if any
        } else {
            self->begin_exit(0);
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->shell->window_event(w, WindowEventKind::CloseRequested);
        // FALSE lets GTK go on to its default action, which destroys the window and leads to
        // on_destroy.
        return FALSE;  // the window closes
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        WebviewShell* self = w->shell;
        // The content manager can outlive the window's own reference, so on_ipc is cut from it
        // before w is freed. The window leaves the map before the core hears Destroyed, so
        // has_window is already false when the handler runs.
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_object_unref(w->content);
        const std::string label = w->spec.label;
        auto node = self->windows_.extract(label);  // `w` lives until the end of this scope
        self->window_event(w, WindowEventKind::Destroyed);
        if (self->windows_.empty() && !self->exiting_) {
            // The last window is gone: the application ends.
            self->queue_->post([self] {
                if (self->windows_.empty()) self->begin_exit(std::nullopt);
            });
        }
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->shell->window_event(w, WindowEventKind::Focused);
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // GTK sends this event for moves and resizes alike, and also when neither has changed.
        // Going from 0,0 to 10,0 at the same 800x600 reports Moved alone. The new values are
        // stored before the handlers run, so an event they cause is compared with those.
        const bool moved = w->x != event->x || w->y != event->y;
        const bool resized = w->width != event->width || w->height != event->height;
        w->x = event->x;
        w->y = event->y;
        w->width = event->width;
        w->height = event->height;
        if (moved) w->shell->window_event(w, WindowEventKind::Moved);
        if (resized) w->shell->window_event(w, WindowEventKind::Resized);
        return FALSE;
    }

    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // TRUE stops the key here. The toplevel gets key events before the web view does, so the
        // browser's own shortcut never sees it.
        return w->accelerators_off && is_browser_accelerator(event, w->developer);
    }

    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // An end that was asked for through the API is no crash, so it is neither logged nor
        // counted. After other ends the page is reloaded up to three times, and the fourth leaves
        // it blank.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::fprintf(stderr, "[webview] page process of window %s ended (%s)\n",
                     w->spec.label.c_str(),
                     reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
        // A page that keeps crashing is left blank instead of looping.
        if (++w->crash_reloads <= 3) webkit_web_view_reload(view);
    }

    // Shared, since pending replies held by the core may outlive the shell and still need a queue
    // to post to.
    std::shared_ptr<MainQueue> queue_;
    const std::string bridge_;
    ShellHandlers handlers_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::map<std::string, std::unique_ptr<ChildView>> children_;
    linux_shell::RenderWindows render_windows_;
    // Set by the restart command and read by run after the main loop has ended.
    bool restart_ = false;
    bool gtk_ready_ = false;
    // Set once an end has begun and not cleared. It makes begin_exit run once and tells on_destroy
    // that an empty map needs no exit of its own.
    bool exiting_ = false;
    int exit_code_ = 0;
};

}  // namespace

// Opens no display and makes no window yet; both wait for run.
std::unique_ptr<Shell> make_webview_shell() {
    return std::make_unique<WebviewShell>();
}

}  // namespace qv::platform
