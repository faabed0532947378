#pragma once
// Runs the webview shell in this process on pages the test serves itself.
// Test pages talk back through two commands the harness answers:
//   invoke('report', value)  keeps `value` in reports
//   invoke('done')           ends the run (exit code 0)
// Any other call goes to `commands`.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_shell.hpp"

namespace qv::gui_test {

using nlohmann::json;

inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && gtk_init_check(nullptr, nullptr);
}

#define QV_NEED_DISPLAY() \
    if (!::qv::gui_test::have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)"

// The toplevel with this title, and the webview inside it.
inline GtkWindow* find_window(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (t && title == t) found = w;
    }
    g_list_free(all);
    return found;
}

inline WebKitWebView* find_view(const std::string& title) {
    GtkWindow* w = find_window(title);
    if (!w) return nullptr;
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(w));
    if (!overlay || !GTK_IS_BIN(overlay)) return nullptr;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(overlay));
    return view && WEBKIT_IS_WEB_VIEW(view) ? WEBKIT_WEB_VIEW(view) : nullptr;
}

// Runs `fn` on the main loop after `ms` milliseconds.
inline void after(int ms, std::function<void()> fn) {
    auto* owned = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Checks `ready` every 50 ms on the main loop and runs `then` once it holds
// (or, after a failure, once `timeout_ms` has passed).
inline void wait_until(std::function<bool()> ready, std::function<void()> then,
                       int timeout_ms = 30000) {
    struct State {
        std::function<bool()> ready;
        std::function<void()> then;
        int left;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            const bool ok = s->ready();
            if (!ok && (s->left -= 50) > 0) return G_SOURCE_CONTINUE;
            if (!ok) ADD_FAILURE() << "timed out waiting for the page";
            s->then();
            return G_SOURCE_REMOVE;
        },
        new State{std::move(ready), std::move(then), timeout_ms},
        [](gpointer p) { delete static_cast<State*>(p); });
}

inline platform::WindowSpec window(std::string label, std::string page, bool ipc = true) {
    platform::WindowSpec s;
    s.label = std::move(label);
    s.title = "qv-test " + s.label;
    s.page = std::move(page);
    s.width = 400;
    s.height = 300;
    s.ipc = ipc;
    return s;
}

// Script every test page starts with.
inline const char* kPrelude = R"JS(
const qv = window.__QV__;
const report = (v) => qv.invoke('report', v === undefined ? null : v);
const done = () => qv.invoke('done');
const outcome = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)JS";

inline std::string page_with_script(const std::string& script) {
    return std::string("<!doctype html><html><head><meta charset=utf-8></head><body><script>") +
           kPrelude + "\n(async () => {\n" + script +
           "\n})().catch((e) => report({ failed: String(e) }));</script></body></html>";
}

class Harness {
  public:
    std::unique_ptr<platform::Shell> shell = platform::make_webview_shell();
    std::map<std::string, platform::AssetResponse> assets;
    std::vector<platform::WindowSpec> windows;
    std::function<bool(platform::IpcCall&)> commands;
    std::function<Result<void>()> setup;
    std::function<void()> on_ready;
    // Called on the main thread after each report is kept.
    std::function<void(const json&)> on_report;
    std::string content_security_policy;

    // What happened, in order: "setup", "ready", "exit-requested:7" or
    // "exit-requested:none", "exit", "dispose", "window:LABEL:close" and
    // "window:LABEL:destroyed".
    std::vector<std::string> log;
    std::vector<json> reports;
    std::vector<std::string> calls;  // names of every command call, in order

    void page(const std::string& path, const std::string& html,
              const std::string& mime = "text/html; charset=utf-8") {
        assets["/" + path] = platform::AssetResponse{html, mime};
    }

    // Runs the shell until the page says done, something asks to exit, or
    // the timeout passes (then the exit code is 99).
    int run(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        platform::ShellHandlers h;
        h.content_security_policy = content_security_policy;
        h.assets = [this](std::string_view path) -> std::optional<platform::AssetResponse> {
            auto it = assets.find(std::string(path));
            if (it == assets.end()) return std::nullopt;
            return it->second;
        };
        h.ipc = [this](platform::IpcCall call) {
            calls.push_back(call.name);
            if (call.name == "report") {
                reports.push_back(json::parse(call.body, nullptr, false));
                call.reply(true, "null");
                if (on_report) on_report(reports.back());
                return true;
            }
            if (call.name == "done") {
                call.reply(true, "null");
                shell->request_exit(0);
                return true;
            }
            return commands ? commands(call) : false;
        };
        h.setup = [this]() -> Result<void> {
            log.push_back("setup");
            return setup ? setup() : Result<void>();
        };
        h.run_event = [this](const platform::RunEvent& e) {
            switch (e.kind) {
                case platform::RunEventKind::Ready:
                    log.push_back("ready");
                    if (on_ready) on_ready();
                    break;
                case platform::RunEventKind::ExitRequested:
                    log.push_back("exit-requested:" + (e.exit_code ? std::to_string(*e.exit_code)
                                                                   : std::string("none")));
                    break;
                case platform::RunEventKind::Exit:
                    log.push_back("exit");
                    break;
            }
        };
        h.window_event = [this](const std::string& label, platform::WindowEventKind kind) {
            if (kind == platform::WindowEventKind::CloseRequested)
                log.push_back("window:" + label + ":close");
            if (kind == platform::WindowEventKind::Destroyed)
                log.push_back("window:" + label + ":destroyed");
        };
        h.dispose = [this] { log.push_back("dispose"); };

        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, timeout, [&] { return finished; })) {
                ADD_FAILURE() << "the shell run timed out";
                shell->request_exit(99);
            }
        });
        const int code = shell->run(windows, std::move(h));
        {
            std::lock_guard lock(mu);
            finished = true;
        }
        cv.notify_all();
        watchdog.join();
        return code;
    }

    // The reports that are objects holding `key`.
    std::vector<json> reports_with(const std::string& key) const {
        std::vector<json> out;
        for (const auto& r : reports) {
            if (r.is_object() && r.contains(key)) out.push_back(r);
        }
        return out;
    }
};

}  // namespace qv::gui_test
