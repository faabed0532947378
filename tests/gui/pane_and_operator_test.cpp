// The native browser pane and the computer-control windows in the real
// application, driven through qv-window-probe, against a local web server
// that also plays the bridge's operator status.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {

constexpr const char* kServer = R"PY(
import http.server, json, os, sys
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == '/admin/windows-operator/status':
            ok = self.headers.get('X-Dravik-Admin-Token')
            with open(os.path.join(root, 'token.log'), 'a') as f: f.write(str(bool(ok)) + '\n')
            body = open(os.path.join(root, 'status.json'), 'rb').read()
            self.send_response(200); self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
            return
        super().do_GET()
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
open(os.path.join(root, 'port'), 'w').write(str(s.server_address[1]))
s.serve_forever()
)PY";

struct Server {
    std::filesystem::path dir = testing::make_temp_dir("qv-pane-site-");
    int port = 0;
    Server() {
        testing::write_file(dir / "server.py", kServer);
        testing::write_file(dir / "status.json", R"({"running":true,"job":{"state":"running"}})");
        testing::write_file(dir / "page.html", R"(<!doctype html><title>pane</title><body>Pane page<script>
          if (!location.search) {
            var ipc = (window.__QV__ ? 'bridge' : 'nobridge') + '-' +
              ((window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvIpc) ? 'handler' : 'nohandler');
            location.replace('?ipc=' + ipc);
          } else { setTimeout(function () { window.open('/popup.html', '_blank'); }, 300); }
        </script></body>)");
        const std::string cmd = "python3 " + (dir / "server.py").string() + " " + dir.string() +
                                " >/dev/null 2>&1 & echo $! > " + (dir / "pid").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        for (int i = 0; i < 100 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(dir / "port");
            in >> port;
        }
    }
    ~Server() {
        std::ifstream in(dir / "pid");
        int pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

testing::RunResult run_app(const std::string& script, const std::filesystem::path& home, int bridge_port) {
    const auto dir = testing::make_temp_dir("qv-pane-script-");
    testing::write_file(dir / "page.js", script);
    std::filesystem::create_directories(home / ".dravik");
    // No real bridge: the test server answers the status.
    testing::write_file(home / ".dravik" / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
    auto r = testing::run_program({QV_WINDOW_PROBE, "--timeout", "90", "--script", (dir / "page.js").string()},
                                  {{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                                   {"XDG_CACHE_HOME", (home / ".cache").string()},
                                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"DRAVIK_BRIDGE_PORT", std::to_string(bridge_port)},
                                   {"LSAN_OPTIONS", "suppressions=" QV_LSAN_SUPPRESSIONS}});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

TEST(NativeBrowserPane, LoadsReportsAndRefusesWindowsAndIpc) {
    QV_NEED_DISPLAY();
    Server site;
    ASSERT_NE(site.port, 0);
    const auto home = testing::make_temp_dir("qv-pane-home-");
    const std::string base = "http://127.0.0.1:" + std::to_string(site.port);
    auto r = run_app(R"JS(
        const seen = [];
        probe.listen('native-browser-location', (e) => seen.push(e.payload !== undefined ? e.payload : e));
        probe.print(await probe.invoke('native_browser_open', { url: ')JS" + base +
                         R"JS(/page.html', x: -20, y: 40, width: 600, height: 400 }).then(v => v, e => 'err ' + e));
        for (let i = 0; i < 200 && seen.length < 3; i++) await probe.sleep(50);
        for (const e of seen) probe.print(e);
        probe.print(await probe.invoke('native_browser_open', { url: ')JS" + base +
                         R"JS(/page.html?ipc=again', x: 0, y: 0, width: 300, height: 200 }).then(v => v, e => 'err ' + e));
        probe.print(await probe.invoke('native_browser_close', {}));
        probe.print(await probe.invoke('native_browser_navigate', { url: 'http://a.test' }).then(v => v, e => 'err ' + e));
    )JS",
                     home, site.port);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string page = base + "/page.html";
    const std::string expected = "null\n"
                                 "{\"url\":\"" + page + "\",\"newWindow\":false}\n"
                                 "{\"url\":\"" + page + "?ipc=nobridge-nohandler\",\"newWindow\":false}\n"
                                 "{\"url\":\"" + base + "/popup.html\",\"newWindow\":true}\n"
                                 "null\nnull\nerr Native browser is not running.\n";
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_NE(r.err.find("[native-browser] open requested: " + page + " at -20,40 600x400\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] child WebView2 surface created\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] reused existing WebView2 surface\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] page loaded: " + page + "\n"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

struct XWin {
    bool found = false, mapped = false, override_redirect = false, input_hint = true;
    int x = 0, y = 0, width = 0, height = 0, input_rects = -1;
};

XWin find_x_window(const std::string& title) {
    XWin out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::vector<Window> stack = {DefaultRootWindow(d)};
    while (!stack.empty() && !out.found) {
        Window w = stack.back();
        stack.pop_back();
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            if (title == name) {
                out.found = true;
                XWindowAttributes a;
                XGetWindowAttributes(d, w, &a);
                out.mapped = a.map_state == IsViewable;
                out.override_redirect = a.override_redirect;
                Window child;
                XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out.x, &out.y, &child);
                out.width = a.width;
                out.height = a.height;
                if (XWMHints* hints = XGetWMHints(d, w)) {
                    out.input_hint = (hints->flags & InputHint) && hints->input;
                    XFree(hints);
                }
                int count = 0, ordering = 0;
                XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
                out.input_rects = count;
                if (rects) XFree(rects);
            }
            XFree(name);
        }
        if (XQueryTree(d, w, &root_return, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    XCloseDisplay(d);
    return out;
}

TEST(OperatorWindows, IndicatorFollowsTheBridgeStatus) {
    QV_NEED_DISPLAY();
    Server bridge;
    ASSERT_NE(bridge.port, 0);
    const auto home = testing::make_temp_dir("qv-operator-home-");
    std::vector<XWin> seen;
    const auto go_ahead = bridge.dir / "done";
    // Polls rather than sleeping a fixed time: a loaded machine may take long
    // to start the application, and the indicator follows a 1-second poll.
    auto wait_for = [](const std::string& title, bool mapped, int seconds) {
        XWin w;
        for (int i = 0; i < seconds * 5; ++i) {
            w = find_x_window(title);
            if ((w.found || !mapped) && w.mapped == mapped) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return w;
    };
    std::thread watcher([&] {
        seen.push_back(wait_for("Quorvel Windows Operator", true, 45));
        seen.push_back(find_x_window("Quorvel Computer Control Cursor"));
        seen.push_back(find_x_window("Quorvel Computer Control Screen Glow"));
        testing::write_file(bridge.dir / "status.json", R"({"running":true,"stopped":true,"job":{"state":"running"}})");
        seen.push_back(wait_for("Quorvel Windows Operator", false, 20));
        testing::write_file(go_ahead, "go");
    });
    auto r = run_app("await probe.waitFile(" + nlohmann::json(go_ahead.string()).dump() + ");", home, bridge.port);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(seen.size(), 4u);
    const XWin& indicator = seen[0];
    ASSERT_TRUE(indicator.found);
    EXPECT_TRUE(indicator.mapped);
    EXPECT_FALSE(indicator.input_hint) << "the indicator must not take the focus";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const int screen_w = DisplayWidth(d, DefaultScreen(d));
    XCloseDisplay(d);
    EXPECT_EQ(indicator.y, 18);
    EXPECT_EQ(indicator.x, (screen_w - indicator.width) / 2);
    EXPECT_EQ(indicator.width, 480);
    // Created hidden: never mapped (an unmapped GTK window may have no X window yet).
    for (int i : {1, 2}) EXPECT_FALSE(seen[i].mapped) << i;
    EXPECT_FALSE(seen[3].mapped) << "a stopped operator hides the indicator";
    const std::string tokens = testing::read_file(bridge.dir / "token.log");
    EXPECT_EQ(tokens.find("False"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace qv::gui_test
