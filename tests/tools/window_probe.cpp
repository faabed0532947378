// qv-window-probe [--timeout SECONDS] [--wire-log FILE] [--script FILE] [NAME ARGS_JSON ...]
//
// Runs the real application on the real webview shell and drives its main
// page: once the page has loaded, a script in the page invokes each NAME
// with ARGS_JSON through window.__QV__.invoke, in order, and the probe prints
// one line per call, {"ok":VALUE} or {"err":VALUE}, then exits.
//
// With --script FILE the file's JavaScript runs instead, as the body of an
// async function with one parameter `probe`:
//   probe.invoke(name, args), probe.listen(event, cb)  the page's bridge
//   probe.print(value)      prints a line (a string as is, else its JSON)
//   probe.emit(event, json) has the core emit an event from a worker thread
//   probe.sleep(ms)
//   probe.waitFile(path)    resolves once PATH exists (a test's go-ahead)
//   probe.shot(name)        saves the main window's page as $QV_ARTEFACT_DIR/NAME.png
//   probe.input(args)       runs xdotool with ARGS (strings; "WINDOW" stands for
//                           the main window's X id): real key and pointer events;
//                           answers what it printed (probe.xdotool is the same)
//   probe.clickOn(selector) a real pointer click at the middle of the element
//   probe.run               0, or how often this probe restarted itself
//   probe.pid               the probe's process id, for `xdotool search --pid`
//   probe.type(text)        types TEXT into the main window, key by key
//   probe.key(name)         presses one key: "Return", "BackSpace", "Left",
//                           "ctrl+c", "shift+Tab" (GDK key names)
//   probe.click(x, y)       a left click at page coordinates of the main window
//   probe.clipboard(text)   puts TEXT on the clipboard, for a paste key
// type, key, click and clipboard go through GTK as the window system's own
// events would (input and clickOn through the X server), so
// the page sees trusted events and its default actions run.
//
// With --wire-log FILE every reply, event and script the core sends to the
// page is appended to FILE, one JSON line each ({"reply":NAME,"ok":B,"value":
// TEXT}, {"event":NAME,"payload":TEXT}, {"script":TEXT}); the probe's own
// driver script is not. Tests read it to see what the page was ever given.
//
// A few probe-only commands (qv_probe_*: echo, fail, emit, exists,
// show_window) answer through the real router and its trace; every other
// name goes to the application's own handler.
// `list_topics` is stood in for while the real command is not registered,
// so the router's rejection text can be checked now.
//
// Exit codes: 0 when the page ran to its end, 2 on bad usage, 3 when the page
// never started or the run timed out, 4 when the script threw.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/command.hpp"
#include "app/router.hpp"
#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "main/crash_log.hpp"
#include "platform/app_shell.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/gdk_key_press.hpp"

namespace {

using qv::router::Json;

int usage() {
    std::cerr
        << "usage: qv-window-probe [--timeout SECONDS] [--wire-log FILE] [--script FILE] [NAME ARGS_JSON ...]\n";
    return 2;
}

std::string dump(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- input as a person gives it -------------------------------------------
namespace input {

GtkWindow* main_window() {
    const std::string title = qv::startup::main_window_spec().title;
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && t && title == t) found = w;
    }
    g_list_free(all);
    return found;
}

void find_view(GtkWidget* widget, gpointer out) {
    auto** view = static_cast<GtkWidget**>(out);
    if (*view) return;
    if (std::string(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") {
        *view = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_view, out);
}

// The main window's page, the window focused as when a person has clicked
// into it (a popup of the page keeps the focus it has); null when the window
// is not there.
GtkWidget* page_view() {
    GtkWindow* w = main_window();
    if (!w) return nullptr;
    GtkWidget* view = nullptr;
    gtk_container_forall(GTK_CONTAINER(w), find_view, &view);
    if (!view || !gtk_widget_get_window(view)) return nullptr;
    if (!gtk_window_has_toplevel_focus(w)) {
        GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
        e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
        e->focus_change.send_event = TRUE;
        e->focus_change.in = TRUE;
        gtk_widget_send_focus_change(GTK_WIDGET(w), e);
        gdk_event_free(e);
    }
    if (!gtk_window_get_focus(w)) gtk_widget_grab_focus(view);
    return view;
}

GdkSeat* seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }
guint32 now() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

void press(GtkWidget* view, guint keyval, GdkModifierType state) {
    qv::testing::send_key_press(gtk_widget_get_window(gtk_widget_get_toplevel(view)), keyval,
                                state);
}

// "ctrl+shift+v", "Return", "a": modifiers, then a GDK key name or one character.
qv::Result<void> key(const std::string& spec) {
    GtkWidget* view = page_view();
    if (!view) return qv::err("The main window is not showing");
    unsigned state = 0;
    std::string rest = spec;
    for (auto plus = rest.find('+'); plus != std::string::npos && plus + 1 < rest.size();
         plus = rest.find('+')) {
        const std::string mod = rest.substr(0, plus);
        if (mod == "ctrl") state |= GDK_CONTROL_MASK;
        else if (mod == "shift") state |= GDK_SHIFT_MASK;
        else if (mod == "alt") state |= GDK_MOD1_MASK;
        else return qv::err("Unknown modifier: " + mod);
        rest = rest.substr(plus + 1);
    }
    guint keyval = g_utf8_strlen(rest.c_str(), -1) == 1 ? gdk_unicode_to_keyval(g_utf8_get_char(rest.c_str()))
                                                         : gdk_keyval_from_name(rest.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return qv::err("Unknown key: " + rest);
    press(view, keyval, static_cast<GdkModifierType>(state));
    return {};
}

qv::Result<void> type(const std::string& text) {
    if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
        return qv::err("The text to type is not UTF-8");
    GtkWidget* view = page_view();
    if (!view) return qv::err("The main window is not showing");
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(c);
        press(view, keyval, g_unichar_isupper(c) ? GDK_SHIFT_MASK : static_cast<GdkModifierType>(0));
    }
    return {};
}

void pointer(GtkWidget* view, GdkEventType type, double x, double y, unsigned state) {
    GdkWindow* win = gtk_widget_get_window(view);
    GdkEvent* e = gdk_event_new(type);
    int rx = 0, ry = 0;
    gdk_window_get_root_coords(win, static_cast<int>(x), static_cast<int>(y), &rx, &ry);
    if (type == GDK_MOTION_NOTIFY) {
        e->motion.window = GDK_WINDOW(g_object_ref(win));
        e->motion.send_event = TRUE;
        e->motion.time = now();
        e->motion.x = x;
        e->motion.y = y;
        e->motion.x_root = rx;
        e->motion.y_root = ry;
        e->motion.state = static_cast<GdkModifierType>(state);
    } else {
        e->button.window = GDK_WINDOW(g_object_ref(win));
        e->button.send_event = TRUE;
        e->button.time = now();
        e->button.x = x;
        e->button.y = y;
        e->button.x_root = rx;
        e->button.y_root = ry;
        e->button.button = 1;
        e->button.state = static_cast<GdkModifierType>(state);
    }
    gdk_event_set_device(e, gdk_seat_get_pointer(seat()));
    gtk_main_do_event(e);
    gdk_event_free(e);
}

qv::Result<void> click(double x, double y) {
    GtkWidget* view = page_view();
    if (!view) return qv::err("The main window is not showing");
    pointer(view, GDK_MOTION_NOTIFY, x, y, 0);
    pointer(view, GDK_BUTTON_PRESS, x, y, 0);
    pointer(view, GDK_BUTTON_RELEASE, x, y, GDK_BUTTON1_MASK);
    return {};
}

void clipboard(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
}

// Runs `work` on the main thread and waits for its outcome.
qv::Result<Json> on_main(qv::app::App& app, std::function<qv::Result<void>()> work) {
    auto done = std::make_shared<std::promise<qv::Result<void>>>();
    auto result = done->get_future();
    app.shell().post_main([work = std::move(work), done] { done->set_value(work()); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return qv::err("The window did not take the input within 30 seconds");
    QV_TRY(result.get());
    return nullptr;
}

}  // namespace input

const qv::router::CommandTable& probe_table() {
    static const qv::router::CommandTable table = [] {
        using qv::router::Invocation;
        using qv::router::Kind;
        qv::router::CommandTable t;
        auto echo = [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto value, inv.arg<Json>("value"));
            return value;
        };
        t.add("qv_probe_echo", Kind::Sync, echo);
        t.add("qv_probe_echo_async", Kind::Async, echo);
        t.add("qv_probe_fail", Kind::Sync, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto message, inv.arg<std::string>("message"));
            return qv::err(message);
        });
        t.add("qv_probe_emit", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto event, inv.arg<std::string>("event"));
            QV_TRY_ASSIGN(auto payload, inv.arg<Json>("payload"));
            inv.app().emit(event, payload);
            return nullptr;
        });
        t.add("qv_probe_exists", Kind::Sync, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto path, inv.arg<std::string>("path"));
            std::error_code ec;
            return std::filesystem::exists(path, ec);
        });
        // Shows a window the core keeps hidden, so a test can look at how
        // the shell built it.
        t.add("qv_probe_show_window", Kind::Sync, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto label, inv.arg<std::string>("label"));
            QV_TRY(inv.app().shell().show_window(label));
            return nullptr;
        });
        // A picture of the main window's page, kept as a test artefact: PNG
        // files under $QV_ARTEFACT_DIR (else the working folder). Taken from
        // the webview itself, so windows of other suites sharing the display
        // never show in it.
        t.add("qv_probe_screenshot", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
            const bool plain = !name.empty() && name.size() <= 80 &&
                               name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                                   std::string::npos &&
                               name.front() != '.';
            if (!plain) return qv::err("A screenshot name is letters, digits, '-', '_' and '.'");
            auto picture = std::make_shared<std::promise<qv::Result<std::string>>>();
            auto taken = picture->get_future();
            auto& shell = inv.app().shell();
            shell.post_main([&shell, picture] {
                shell.capture_window("main", [picture](qv::Result<std::string> png) {
                    picture->set_value(std::move(png));
                });
            });
            if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return qv::err("The screenshot was not taken within 30 seconds");
            QV_TRY_ASSIGN(auto png, taken.get());
            const char* dir = std::getenv("QV_ARTEFACT_DIR");
            std::filesystem::path folder = dir && *dir ? dir : ".";
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            const auto file = folder / (name + ".png");
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << png;
            if (!out.flush()) return qv::err("The screenshot could not be written to " + file.string());
            return file.string();
        });
        // Real input through the X server (xdotool's XTEST events), as a
        // person's keyboard and mouse give it: async, so the window's loop
        // runs while the events arrive.
        t.add("qv_probe_input", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto given, inv.arg<Json>("args"));
            std::vector<std::string> args;
            if (!given.is_array()) return qv::err("args is a list of texts");
            for (const auto& a : given) {
                if (!a.is_string()) return qv::err("args is a list of texts");
                args.push_back(a.get<std::string>());
            }
            auto run = [](std::vector<std::string> argv) -> qv::Result<std::string> {
                auto tool = qv::platform::find_in_path("xdotool");
                if (!tool) return qv::err("xdotool is not installed");
                qv::platform::SpawnOptions o;
                o.program = *tool;
                o.args = std::move(argv);
                o.env = qv::platform::current_environment();
                o.std_out = qv::platform::Stdio::pipe();
                o.std_err = qv::platform::Stdio::pipe();
                QV_TRY_ASSIGN(auto child, qv::platform::spawn(o));
                QV_TRY_ASSIGN(auto done, child.collect(qv::platform::deadline_after(std::chrono::seconds(30))));
                if (!done.status || !done.status->success())
                    return qv::err("xdotool failed: " + done.err);
                return done.out;
            };
            bool wants_window = false;
            for (const auto& a : args) wants_window = wants_window || a == "WINDOW";
            if (wants_window) {
                QV_TRY_ASSIGN(auto found, run({"search", "--sync", "--onlyvisible", "--pid",
                                               std::to_string(qv::platform::current_pid())}));
                std::istringstream lines(found);
                std::string id, line;
                while (std::getline(lines, line))
                    if (!line.empty()) id = line;
                if (id.empty()) return qv::err("The main window was not found");
                for (auto& a : args)
                    if (a == "WINDOW") a = id;
            }
            QV_TRY_ASSIGN(auto printed, run(std::move(args)));
            return printed;
        });
        t.add("qv_probe_key", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto key, inv.arg<std::string>("key"));
            return input::on_main(inv.app(), [key] { return input::key(key); });
        });
        t.add("qv_probe_type", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
            return input::on_main(inv.app(), [text] { return input::type(text); });
        });
        t.add("qv_probe_click", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto x, inv.arg<double>("x"));
            QV_TRY_ASSIGN(auto y, inv.arg<double>("y"));
            return input::on_main(inv.app(), [x, y] { return input::click(x, y); });
        });
        t.add("qv_probe_clipboard", Kind::Async, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
            return input::on_main(inv.app(), [text]() -> qv::Result<void> {
                input::clipboard(text);
                return {};
            });
        });
        t.add("list_topics", Kind::Sync, [](Invocation& inv) -> qv::Result<Json> {
            QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
            (void)project_id;
            return Json::array();
        });
        return t;
    }();
    return table;
}

// The page script: waits for a loaded page with the bridge, then runs BODY.
std::string driver_script(const std::string& body, int run) {
    return "window.__qvProbeRun = " + std::to_string(run) +
           ";\nwindow.__qvProbePid = " + std::to_string(qv::platform::current_pid()) + ";\n" +
           R"JS((function () {
  if (window.__qvProbe || !window.__QV__ || document.readyState !== 'complete') return;
  window.__qvProbe = true;
  const qv = window.__QV__;
  const report = (message) => qv.invoke('qv_probe_report', message);
  // Resolves once the page has seen `count` events of `type`, or after 5 s
  // (input a popup of the window takes never reaches the page).
  const handled = (type, count) => new Promise((resolve) => {
    let seen = 0;
    const done = () => { window.removeEventListener(type, on, true); clearTimeout(timer); resolve(); };
    const on = () => { if (++seen >= count) done(); };
    const timer = setTimeout(done, 5000);
    window.addEventListener(type, on, true);
  });
  const probe = {
    invoke: qv.invoke,
    listen: qv.listen,
    print: (value) => report({ line: typeof value === 'string' ? value : JSON.stringify(value) }),
    emit: (event, payload) => qv.invoke('qv_probe_emit', { event: event, payload: payload }),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    shot: (name) => qv.invoke('qv_probe_screenshot', { name: name }),
    input: (args) => qv.invoke('qv_probe_input', { args: args }),
    clickOn: async (selector) => {
      const node = document.querySelector(selector);
      if (!node) throw new Error('nothing to click: ' + selector);
      node.scrollIntoView({ block: 'center' });
      const r = node.getBoundingClientRect();
      await qv.invoke('qv_probe_input', { args: ['mousemove', '--window', 'WINDOW',
        String(Math.round(r.left + r.width / 2)), String(Math.round(r.top + r.height / 2)), 'click', '1'] });
    },
    // The web view takes keys and pointer events in queues of their own:
    // each call returns once the page has seen its input, so a click never
    // overtakes keys typed before it.
    type: async (text) => { const seen = handled('keyup', Array.from(text).length); await qv.invoke('qv_probe_type', { text: text }); await seen; },
    key: async (key) => { const seen = handled('keyup', 1); await qv.invoke('qv_probe_key', { key: key }); await seen; },
    click: async (x, y) => { const seen = handled('mouseup', 1); await qv.invoke('qv_probe_click', { x: x, y: y }); await seen; },
    clipboard: (text) => qv.invoke('qv_probe_clipboard', { text: text }),
    waitFile: async (path) => {
      while (!(await qv.invoke('qv_probe_exists', { path: path }))) await new Promise((r) => setTimeout(r, 100));
    },
    run: window.__qvProbeRun,
    pid: window.__qvProbePid,
    xdotool: (args) => qv.invoke('qv_probe_input', { args: args }),
  };
  report({ started: true }).then(async function () {
    try {
      await (async function (probe) {
)JS" + body +
           R"JS(
      })(probe);
      await report({ done: true });
    } catch (e) {
      await report({ failed: String(e && e.stack ? e.message + '\n' + e.stack : e) });
    }
  });
})();
)JS";
}

std::string calls_body(const std::vector<std::pair<std::string, Json>>& calls) {
    Json list = Json::array();
    for (const auto& [name, args] : calls) list.push_back(Json::array({name, args}));
    return "for (const [name, args] of JSON.parse(" + dump(Json(dump(list))) + R"JS()) {
  try { await probe.print({ ok: await probe.invoke(name, args) }); }
  catch (e) { await probe.print({ err: e }); }
})JS";
}

qv::router::CommandCall to_command_call(qv::platform::IpcCall call) {
    qv::router::CommandCall out;
    out.name = std::move(call.name);
    out.window = std::move(call.window_label);
    out.raw_body = call.raw_body;
    if (!out.raw_body) {
        out.args = Json::parse(call.body, nullptr, false);
        if (out.args.is_discarded()) out.args = Json();
    }
    out.reply = [reply = std::move(call.reply)](bool ok, qv::router::Answer value) {
        reply(ok, value.write());
    };
    return out;
}

// The real shell with the probe's own commands in front of the
// application's command handler.
class ProbeShell : public qv::platform::Shell {
  public:
    ProbeShell(std::unique_ptr<qv::platform::Shell> inner, const std::string& wire_log)
        : inner_(std::move(inner)) {
        if (!wire_log.empty()) wire_.open(wire_log, std::ios::binary | std::ios::app);
    }

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> status{0};

    int run(std::vector<qv::platform::WindowSpec> windows,
            qv::platform::ShellHandlers handlers) override {
        auto app_ipc = std::move(handlers.ipc);
        handlers.ipc = [this, app_ipc](qv::platform::IpcCall call) {
            if (call.name == "qv_probe_report") return report(std::move(call));
            if (wire_.is_open()) {
                call.reply = [this, name = call.name, reply = std::move(call.reply)](
                                 bool ok, std::string value) {
                    log_wire({{"reply", name}, {"ok", ok}, {"value", value}});
                    reply(ok, std::move(value));
                };
            }
            if (!qv::router::command_table().find(call.name) && probe_table().find(call.name)) {
                return qv::router::trace_command_dispatch(probe_table(), qv::app::current(),
                                                          to_command_call(std::move(call)));
            }
            return app_ipc(std::move(call));
        };
        return inner_->run(std::move(windows), std::move(handlers));
    }

    void post_main(std::function<void()> work) override { inner_->post_main(std::move(work)); }
    bool on_main_thread() const override { return inner_->on_main_thread(); }
    void emit(std::string event, std::string payload) override {
        log_wire({{"event", event}, {"payload", payload}});
        inner_->emit(std::move(event), std::move(payload));
    }
    void request_exit(int code) override { inner_->request_exit(code); }
    qv::Result<void> create_window(const qv::platform::WindowSpec& spec) override {
        return inner_->create_window(spec);
    }
    bool has_window(const std::string& label) const override { return inner_->has_window(label); }
    bool has_window_system() const override { return inner_->has_window_system(); }
    qv::Result<void> eval_script(const std::string& label, const std::string& script) override {
        log_wire({{"script", script}});
        return inner_->eval_script(label, script);
    }
    // The probe's own script, kept out of the wire log.
    qv::Result<void> eval_driver(const std::string& script) {
        return inner_->eval_script("main", script);
    }
    qv::Result<void> set_icon_png(const std::string& label, std::string_view png) override {
        return inner_->set_icon_png(label, png);
    }
    qv::Result<void> focus(const std::string& label) override { return inner_->focus(label); }
    void capture_window(const std::string& label, qv::platform::ImageBytesDone done) override {
        inner_->capture_window(label, std::move(done));
    }
    qv::Result<void> disable_browser_accelerator_keys(const std::string& label) override {
        return inner_->disable_browser_accelerator_keys(label);
    }
    std::optional<std::string> resource_dir() const override { return inner_->resource_dir(); }
    qv::Result<void> redirect_new_windows(const std::string& label,
                                          std::function<void(const std::string&)> h) override {
        return inner_->redirect_new_windows(label, std::move(h));
    }
    qv::Result<void> show_window(const std::string& l) override { return inner_->show_window(l); }
    qv::Result<void> hide_window(const std::string& l) override { return inner_->hide_window(l); }
    qv::Result<void> move_window(const std::string& l, int x, int y) override {
        return inner_->move_window(l, x, y);
    }
    qv::Result<std::pair<int, int>> outer_size(const std::string& l) const override {
        return inner_->outer_size(l);
    }
    qv::Result<std::vector<qv::platform::MonitorRect>> monitors() const override {
        return inner_->monitors();
    }
    qv::Result<void> create_child_view(const qv::platform::ChildViewSpec& spec) override {
        return inner_->create_child_view(spec);
    }
    bool has_child_view(const std::string& l) const override { return inner_->has_child_view(l); }
    qv::Result<void> set_child_view_bounds(const std::string& l, double x, double y, double w,
                                           double h) override {
        return inner_->set_child_view_bounds(l, x, y, w, h);
    }
    qv::Result<void> navigate_child_view(const std::string& l, const std::string& url) override {
        return inner_->navigate_child_view(l, url);
    }
    qv::Result<void> reload_child_view(const std::string& l) override {
        return inner_->reload_child_view(l);
    }
    qv::Result<void> eval_child_view(const std::string& l, const std::string& script) override {
        return inner_->eval_child_view(l, script);
    }
    qv::Result<void> set_child_view_visible(const std::string& l, bool v) override {
        return inner_->set_child_view_visible(l, v);
    }
    qv::Result<void> close_child_view(const std::string& l) override {
        return inner_->close_child_view(l);
    }
    void show_file_dialog(const qv::platform::FileDialogSpec& spec,
                          qv::platform::FileDialogDone done) override {
        inner_->show_file_dialog(spec, std::move(done));
    }

  private:
    void log_wire(const Json& line) {
        if (!wire_.is_open()) return;
        std::lock_guard lock(wire_mu_);
        wire_ << dump(line) << '\n' << std::flush;
    }

    bool report(qv::platform::IpcCall call) {
        Json message = Json::parse(call.body, nullptr, false);
        if (!message.is_object()) message = Json::object();
        if (message.contains("line") && message["line"].is_string()) {
            std::cout << message["line"].get<std::string>() << '\n' << std::flush;
        }
        if (message.contains("started")) started = true;
        call.reply(true, "null");
        if (message.contains("failed")) {
            std::cerr << "qv-window-probe: the page script failed: " << dump(message["failed"])
                      << '\n';
            finish(4);
        } else if (message.contains("done")) {
            finish(0);
        }
        return true;
    }

    void finish(int code) {
        if (finished.exchange(true)) return;
        status = code;
        request_exit(code);
    }

    std::unique_ptr<qv::platform::Shell> inner_;
    std::mutex wire_mu_;
    std::ofstream wire_;
};

}  // namespace

int main(int argc, char** argv) {
    long timeout_s = 60;
    std::string script;
    bool have_script = false;
    std::vector<std::pair<std::string, Json>> calls;
    std::string wire_log;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--timeout" && i + 1 < argc) {
            timeout_s = std::atol(argv[++i]);
        } else if (a == "--wire-log" && i + 1 < argc) {
            wire_log = argv[++i];
        } else if (a == "--script" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::cerr << "qv-window-probe: cannot read " << argv[i] << '\n';
                return usage();
            }
            std::ostringstream text;
            text << in.rdbuf();
            script = text.str();
            have_script = true;
        } else if (i + 1 < argc) {
            auto args = Json::parse(argv[i + 1], nullptr, false);
            if (args.is_discarded()) {
                std::cerr << "qv-window-probe: arguments of " << a << " are not JSON\n";
                return usage();
            }
            calls.emplace_back(a, std::move(args));
            ++i;
        } else {
            return usage();
        }
    }
    if (have_script == !calls.empty()) return usage();
    // A restarted probe (plugin:process|restart) knows it from its environment.
    const auto previous = qv::platform::get_env("QV_WINDOW_PROBE_RUN");
    const int run = previous ? std::atoi(previous->c_str()) + 1 : 0;
    qv::platform::set_env("QV_WINDOW_PROBE_RUN", std::to_string(run));
    const std::string page_script = driver_script(have_script ? script : calls_body(calls), run);

    qv::crash::install_crash_hook();
    ProbeShell shell(qv::platform::make_webview_shell(), wire_log);

    qv::startup::RunOptions options;
    options.after_setup = [&](qv::app::App&) {
        // The page loads after the window exists; the script is offered
        // until a loaded page picks it up (it ignores itself otherwise).
        std::thread([&shell, page_script, timeout_s] {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
            while (!shell.started && std::chrono::steady_clock::now() < deadline) {
                shell.post_main([&shell, page_script] {
                    if (!shell.started) (void)shell.eval_driver(page_script);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            while (!shell.finished && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (shell.finished) return;
            std::cerr << "qv-window-probe: "
                      << (shell.started ? "the page script did not finish"
                                        : "the page never started")
                      << " within " << timeout_s << " s\n";
            shell.status = 3;
            shell.request_exit(3);
            // A main thread that cannot take the exit any more is ended here.
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        }).detach();
    };

    const int code = qv::startup::run_application(shell, options);
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks of unanswered calls may still hold references into this frame.
    std::_Exit(code != 0 ? code : shell.status.load());
}
