// The native browser pane and the computer-control windows in the real
// application, driven through qv-window-probe, against a local web server
// that also plays the bridge's operator status.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "backend/backend_fixtures.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {

// Serves the files of the folder given as its argument, with one special path for the operator
// status. That answer is read from status.json at every request, so a test changes what the
// application sees by rewriting the file. Each such request also adds a line to token.log, True or
// False for whether the token header came with it. Port 0 lets the system choose; the number goes
// into the file "port" after the socket is listening, so whoever can read it can connect.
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

// Runs the Python server for the length of one test. Its folder holds the script, the pages, the
// status and the files "port" and "pid", through which the two processes talk. After construction
// the caller must check that `port` is not 0, since that is how a server that did not start is
// reported.
struct Server {
    std::filesystem::path dir = testing::make_temp_dir("qv-pane-site-");
    int port = 0;
    Server() {
        testing::write_file(dir / "server.py", kServer);
        // The default status is an active operator. A test that wants another state at the start
        // overwrites the file before it runs the application.
        testing::write_file(dir / "status.json", R"({"running":true,"job":{"state":"running"}})");
        // Loaded without a query, the page looks for the application's bridge and its message
        // handler and puts the answer into its own address, so the test learns it from the
        // location event. The second load has a query, so it does not redirect again; after 300 ms
        // it asks for a new window.
        testing::write_file(dir / "page.html", R"(<!doctype html><title>pane</title><body>Pane page<script>
          if (!location.search) {
            var ipc = (window.__QV__ ? 'bridge' : 'nobridge') + '-' +
              ((window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvIpc) ? 'handler' : 'nohandler');
            location.replace('?ipc=' + ipc);
          } else { setTimeout(function () { window.open('/popup.html', '_blank'); }, 300); }
        </script></body>)");
        // The shell starts Python in the background and writes its process id to a file, as
        // std::system returns no id. Sending the output to /dev/null keeps the server from writing
        // into the test's own streams.
        const std::string cmd = "python3 " + (dir / "server.py").string() + " " + dir.string() +
                                " >/dev/null 2>&1 & echo $! > " + (dir / "pid").string();
        // The status is that of the last command, the echo, so 0 means the shell did its part.
        // Whether Python came up is found out by the loop below.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        for (int i = 0; i < 600 && port == 0; ++i) {  // python starts slowly on a loaded machine
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The file is opened anew on every turn, as it may not exist yet. A failed read leaves
            // the port at 0 and the loop goes on, for up to 600 x 50 ms, about 30 seconds.
            std::ifstream in(dir / "port");
            in >> port;
        }
    }
    ~Server() {
        std::ifstream in(dir / "pid");
        int pid = 0;
        // The id must be above 0: kill with 0 would signal the test's own process group. If no id
        // can be read, nothing is signalled.
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
        std::error_code ec;
        // The form with an error code, because an exception must not leave a destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

// Runs the window probe with `script` as its page script, in a profile under `home`, and returns
// its exit code and both streams. It blocks until the application ends, so a test that wants to
// look at the windows meanwhile does so from a second thread. The home folder belongs to the
// caller, who removes it; the script's folder is removed here.
testing::RunResult run_app(const std::string& script, const std::filesystem::path& home, int bridge_port,
                           int timeout_s = 90) {
    const auto dir = testing::make_temp_dir("qv-pane-script-");
    testing::write_file(dir / "page.js", script);
    std::filesystem::create_directories(home / ".dravik");
    // No real bridge: the test server answers the status.
    testing::write_file(home / ".dravik" / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
    // The XDG folders are set as well as HOME, because values inherited from the user's session
    // would win over HOME and lead to the real profile. HOME also serves as a mark: the tests
    // recognise the processes of this run by it.
    auto r = testing::run_program({QV_WINDOW_PROBE, "--timeout", std::to_string(timeout_s), "--script",
                                   (dir / "page.js").string()},
                                  {{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                                   {"XDG_CACHE_HOME", (home / ".cache").string()},
                                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"DRAVIK_BRIDGE_PORT", std::to_string(bridge_port)},
                                   {"LSAN_OPTIONS", (std::string("suppressions=") + QV_LSAN_SUPPRESSIONS)}});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

// The printed lines are the test: one for each command, with the location events between them. The
// listener is registered before the pane is opened so that the first event is not missed, and the
// script waits up to 200 x 50 ms, about ten seconds, for three events.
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
    // In order: the answer to the first open, then the page, its redirect and the window it asked
    // for, then the answers to the second open and to the close, and at last the error of
    // navigating without a pane. "nobridge-nohandler" is the page's own report that it found
    // neither the application's object nor its message handler. The window request is passed on
    // with newWindow set to true.
    const std::string expected = "null\n"
                                 "{\"url\":\"" + page + "\",\"newWindow\":false}\n"
                                 "{\"url\":\"" + page + "?ipc=nobridge-nohandler\",\"newWindow\":false}\n"
                                 "{\"url\":\"" + base + "/popup.html\",\"newWindow\":true}\n"
                                 "null\nnull\nerr Native browser is not running.\n";
    EXPECT_EQ(r.out, expected) << r.err;
    // The position is logged as it was asked for, with the negative x kept.
    EXPECT_NE(r.err.find("[native-browser] open requested: " + page + " at -20,40 600x400\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] child WebView2 surface created\n"), std::string::npos);
    // The second open has another address and size, yet it must use the surface already there and
    // not create one more.
    EXPECT_NE(r.err.find("[native-browser] reused existing WebView2 surface\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] page loaded: " + page + "\n"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// Whether process `pid` runs with HOME=`home`: GUI tests share one X display,
// so a window counts only when the application of this test owns it.
bool runs_with_home(long pid, const std::filesystem::path& home) {
    // The full entry is compared, name and value, so the home /tmp/a does not match a process that
    // runs with /tmp/ab.
    const std::string needle = "HOME=" + home.string();
    // The environ file separates its entries with NUL bytes, hence the binary mode and the '\0'
    // delimiter. If the process is gone or its file may not be read, the stream fails, the loop
    // does not run and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0'))
        if (var == needle) return true;
    return false;
}

// Reads the process id that a window states about itself. A window without the property gives 0,
// for which there is no folder under /proc, so it is taken as not ours.
long window_pid(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success && data) {
        // Xlib hands out 32-bit properties as an array of unsigned long, even where a long has 64
        // bits, so the data is read through that type. One item of that format is required;
        // anything else leaves the id at 0.
        if (items == 1 && format == 32) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// What one look at the X server found. The defaults make a missing window fail the checks for
// special traits: input_hint starts as true, above as false, and input_rects as -1, which stands
// for "not looked at", while 0 is a real answer and means that no part of the window takes the
// mouse.
struct XWin {
    bool found = false, mapped = false, override_redirect = false, input_hint = true, above = false;
    int x = 0, y = 0, width = 0, height = 0, input_rects = -1;
    unsigned long id = 0;
};

// Walks the window tree from the root and returns the first window with this title that belongs to
// the application of this test. The whole tree is searched because a window manager may put a
// window inside a frame of its own, where it is no longer a child of the root. Each call opens and
// closes its own connection, so it can be used from a watcher thread. Without a display the result
// is simply "not found".
XWin find_x_window(const std::string& title, const std::filesystem::path& home) {
    XWin out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    // An explicit stack takes the place of recursion; the children of a window are pushed at the
    // end of each turn.
    std::vector<Window> stack = {DefaultRootWindow(d)};
    while (!stack.empty() && !out.found) {
        Window w = stack.back();
        stack.pop_back();
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            // The title is compared first, as it is at hand, and the owner is looked up in /proc
            // only for a window whose title fits.
            if (title == name && runs_with_home(window_pid(d, w), home)) {
                out.found = true;
                out.id = w;
                XWindowAttributes a;
                XGetWindowAttributes(d, w, &a);
                // IsViewable means that the window and all its ancestors are mapped. A window that
                // is mapped inside a hidden frame does not count as shown.
                out.mapped = a.map_state == IsViewable;
                out.override_redirect = a.override_redirect;
                Window child;
                // The attributes give a position relative to the parent, which may be a frame.
                // Translating the corner 0,0 to the root gives the place on the screen.
                XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out.x, &out.y, &child);
                out.width = a.width;
                out.height = a.height;
                if (XWMHints* hints = XGetWMHints(d, w)) {
                    // The input field counts only if its flag is set; hints without the flag are
                    // taken as false here. A window with no hints at all keeps the default, true.
                    out.input_hint = (hints->flags & InputHint) && hints->input;
                    XFree(hints);
                }
                // Keep-above as GTK asks the window manager for it.
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                // The state is a list of atoms. The length is counted in 32-bit units, so 64
                // leaves room for that many states.
                if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                                       &type, &format, &items, &after, &data) == Success && data) {
                    const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
                    auto* atoms = reinterpret_cast<Atom*>(data);
                    // Keep-above may stand anywhere in the list beside other states, so one match
                    // is enough.
                    for (unsigned long i = 0; i < items; ++i) out.above = out.above || atoms[i] == above;
                    XFree(data);
                }
                int count = 0, ordering = 0;
                // A window whose input shape was not set reports one rectangle that covers it. An
                // empty shape reports none, and clicks then go to whatever lies below.
                XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
                out.input_rects = count;
                if (rects) XFree(rects);
            }
            // Freed for every window that has a name, whether it matched or not.
            XFree(name);
        }
        // Runs for the matching window as well, but `found` then ends the loop. The root and
        // parent are required outputs of the call; only the children are used.
        if (XQueryTree(d, w, &root_return, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    XCloseDisplay(d);
    return out;
}

// Polls rather than sleeping a fixed time: a loaded machine may take long
// to start the application, and the indicator follows a half-second poll.
XWin wait_for(const std::string& title, const std::filesystem::path& home, bool mapped, int seconds) {
    // Holds the latest look. It is returned even when the time ran out, so the caller has to check
    // `found` and `mapped` itself.
    XWin w;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // The look comes before the clock is read, so there is at least one even with a limit of 0
        // seconds.
        w = find_x_window(title, home);
        // A hidden window still exists, unmapped: a look that finds nothing
        // (the display busy, the tree changing under us) proves nothing.
        if ((w.found && w.mapped == mapped) || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return w;
}

// The application runs in the main thread of the test while a watcher looks at its windows and
// changes the status. The watcher stores what it sees and leaves the checks to the main thread,
// after the join, so the results need no lock.
TEST(OperatorWindows, IndicatorFollowsTheBridgeStatus) {
    QV_NEED_DISPLAY();
    Server bridge;
    ASSERT_NE(bridge.port, 0);
    const auto home = testing::make_temp_dir("qv-operator-home-");
    std::vector<XWin> seen;
    // The page script waits for this file, which keeps the application alive. The watcher writes
    // it last, when it has nothing more to look at.
    const auto go_ahead = bridge.dir / "done";
    std::thread watcher([&] {
        seen.push_back(wait_for("Quorvel Windows Operator", home, true, 45));
        // The cursor and the glow are looked for once, right after the indicator has appeared, and
        // not waited for: they are expected not to be shown, so there is nothing to wait for.
        seen.push_back(find_x_window("Quorvel Computer Control Cursor", home));
        seen.push_back(find_x_window("Quorvel Computer Control Screen Glow", home));
        // The job still says running; "stopped" alone has to be enough to hide the indicator.
        testing::write_file(bridge.dir / "status.json", R"({"running":true,"stopped":true,"job":{"state":"running"}})");
        seen.push_back(wait_for("Quorvel Windows Operator", home, false, 20));
        testing::write_file(go_ahead, "go");
    });
    // The path goes through a JSON dump to become a quoted JavaScript string, whatever characters
    // it holds.
    auto r = run_app("await probe.waitFile(" + nlohmann::json(go_ahead.string()).dump() + ");", home, bridge.port);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Indicator, cursor, glow, and the indicator again after the stop. The checks below use these
    // positions, so the number must be right first.
    ASSERT_EQ(seen.size(), 4u);
    const XWin& indicator = seen[0];
    ASSERT_TRUE(indicator.found);
    EXPECT_TRUE(indicator.mapped);
    EXPECT_FALSE(indicator.input_hint) << "the indicator must not take the focus";
    EXPECT_TRUE(indicator.above) << "the indicator stays on top";
    // Opened only to learn the width of the screen, as the expected position depends on it.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const int screen_w = DisplayWidth(d, DefaultScreen(d));
    XCloseDisplay(d);
    EXPECT_EQ(indicator.y, 18);
    // Centred across the screen: on one 1920 wide, (1920 - 480) / 2 puts the left edge at 720.
    EXPECT_EQ(indicator.x, (screen_w - indicator.width) / 2);
    EXPECT_EQ(indicator.width, 480);
    // Created hidden: never mapped (an unmapped GTK window may have no X window yet).
    for (int i : {1, 2}) EXPECT_FALSE(seen[i].mapped) << i;
    EXPECT_FALSE(seen[3].mapped) << "a stopped operator hides the indicator";
    // The log has one line per status request. A single False would mean that the application
    // asked without its token.
    const std::string tokens = testing::read_file(bridge.dir / "token.log");
    EXPECT_EQ(tokens.find("False"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// The core never shows the cursor and the glow itself; shown on request they
// must still be on top, unfocusable and click-through.
TEST(OperatorWindows, CursorAndGlowAreOnTopAndClickThroughWhenShown) {
    QV_NEED_DISPLAY();
    Server bridge;
    ASSERT_NE(bridge.port, 0);
    // No valid status: the status loop leaves the windows as they are.
    testing::write_file(bridge.dir / "status.json", "not a status");
    const auto home = testing::make_temp_dir("qv-operator-home-");
    const auto go_ahead = bridge.dir / "done";
    // The looks are stored in this order, so titles[i] names seen[i] in the messages below.
    const char* titles[] = {"Quorvel Computer Control Cursor", "Quorvel Computer Control Screen Glow"};
    std::vector<XWin> seen;
    std::thread watcher([&] {
        // The application is held until both windows have been looked at, each with up to 60
        // seconds to appear.
        for (const char* t : titles) seen.push_back(wait_for(t, home, true, 60));
        testing::write_file(go_ahead, "go");
    });
    // Shows the two windows by their labels through a command of the probe, then waits for the
    // watcher's file so that they stay up while they are examined.
    auto r = run_app(R"JS(
        probe.print(await probe.invoke('qv_probe_show_window', { label: 'windows-operator-cursor' }));
        probe.print(await probe.invoke('qv_probe_show_window', { label: 'windows-operator-screen-glow' }));
        await probe.waitFile()JS" + nlohmann::json(go_ahead.string()).dump() + ");",
                     home, bridge.port);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One null for each command: both were accepted. Checked apart from the windows, so a refused
    // command is told from a window that failed to appear.
    EXPECT_EQ(r.out, "null\nnull\n") << r.err;
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i) {
        const XWin& w = seen[i];
        ASSERT_TRUE(w.found) << titles[i];
        EXPECT_TRUE(w.mapped) << titles[i];
        EXPECT_TRUE(w.above) << titles[i] << " stays on top";
        EXPECT_FALSE(w.input_hint) << titles[i] << " must not take the focus";
        EXPECT_EQ(w.input_rects, 0) << titles[i] << " lets the mouse through";
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// A status that cannot be read leaves a shown indicator up until more than
// 30 s have passed since the last active status; then it goes.
TEST(OperatorWindows, IndicatorHidesThirtySecondsAfterTheLastActiveStatus) {
    QV_NEED_DISPLAY();
    Server bridge;
    ASSERT_NE(bridge.port, 0);
    const auto home = testing::make_temp_dir("qv-operator-home-");
    const auto go_ahead = bridge.dir / "done";
    const char* kTitle = "Quorvel Windows Operator";
    XWin shown, hidden;
    // Stays at -1 until it has been measured, which the lower limit below would not accept.
    double hidden_after_s = -1;
    std::thread watcher([&] {
        shown = wait_for(kTitle, home, true, 60);
        // The selected window lacks "height": not a valid status.
        testing::write_file(bridge.dir / "status.json",
                            R"({"running":true,"job":{"state":"running","selectedWindow":)"
                            R"({"title":"t","x":0,"y":0,"width":10}}})");
        // Taken after the unreadable status is in place. The steady clock is used because a change
        // of the system time must not alter the measured span.
        const auto switched = std::chrono::steady_clock::now();
        // Far longer than the expected half minute, so a slow machine is not mistaken for an
        // indicator that stays.
        hidden = wait_for(kTitle, home, false, 120);
        hidden_after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - switched).count();
        testing::write_file(go_ahead, "go");
    });
    // The watcher may wait 60 and then 120 seconds, more than the default limit of 90, so the run
    // is given 240.
    auto r = run_app("await probe.waitFile(" + nlohmann::json(go_ahead.string()).dump() + ");", home, bridge.port,
                     240);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(shown.mapped) << "an active status shows the indicator";
    EXPECT_FALSE(hidden.mapped) << "the indicator stays up for good";
    // The last active status came at most one poll before the switch.
    EXPECT_GE(hidden_after_s, 29.0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// Hidden, the windows ask the bridge only after its state file changed: a
// poll twice a second that finds nothing new would be the whole idle cost.
TEST(OperatorWindows, AskTheBridgeOnlyWhenItsStateChanged) {
    QV_NEED_DISPLAY();
    Server bridge;
    ASSERT_NE(bridge.port, 0);
    // Written before the run, so the windows start out hidden and the case under test holds from
    // the first poll.
    testing::write_file(bridge.dir / "status.json", R"({"running":false,"job":null})");
    const auto home = testing::make_temp_dir("qv-operator-home-");
    const auto go_ahead = bridge.dir / "done";
    // Counts the status requests so far: the server writes one line to its log for each, whatever
    // the header was.
    auto asked = [&] {
        const std::string log = testing::read_file(bridge.dir / "token.log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    };
    // Waits for a number of requests but returns the actual count. It may be lower when the time
    // runs out, or higher when more came, and the exact comparisons below catch both.
    auto wait_asked = [&](int at_least, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (asked() < at_least && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return asked();
    };
    int first = 0, idle = 0, after_change = 0, later = 0;
    XWin shown;
    std::thread watcher([&] {
        first = wait_asked(1, 60);
        // Three seconds cover about six polls of half a second, time enough for needless requests
        // to show up in the count.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        idle = asked();
        testing::write_file(home / ".dravik" / "bridge-state.json", R"({"pid":1,"port":1,"connectedClients":1})");
        // One more than the count after the idle time: the new state file has to bring exactly one
        // further request.
        after_change = wait_asked(idle + 1, 10);
        // What the bridge serves changes with its state file: shown at once.
        testing::write_file(bridge.dir / "status.json", R"({"running":true,"job":{"state":"running"}})");
        // The status was rewritten first, so the request that this change sets off already finds
        // the active operator. The number of clients differs from the last write, so the content
        // really changes.
        testing::write_file(home / ".dravik" / "bridge-state.json", R"({"pid":1,"port":1,"connectedClients":2})");
        shown = wait_for("Quorvel Windows Operator", home, true, 20);
        // Shown, it follows the operator at every poll.
        later = asked();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The difference over two seconds, in which about four polls fit. The check below asks for
        // two, which leaves room for a slow machine.
        later = asked() - later;
        testing::write_file(go_ahead, "go");
    });
    auto r = run_app("await probe.waitFile(" + nlohmann::json(go_ahead.string()).dump() + ");", home, bridge.port);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(first, 1) << "the first poll happens at once";
    EXPECT_EQ(idle, 1) << "nothing changed, nothing asked";
    EXPECT_EQ(after_change, idle + 1) << "a changed state is asked about once";
    EXPECT_TRUE(shown.mapped);
    EXPECT_GE(later, 2) << "an active operator is followed at every poll";
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// Processes that carry HOME=`home` in their environment: everything the
// application started, down to the web views' helpers.
std::vector<int> processes_with_home(const std::filesystem::path& home) {
    // The same mark as in runs_with_home, here used to collect processes and not to test one. A
    // child started with the inherited environment carries the entry as well, so helpers are found
    // without following parents.
    const std::string needle = "HOME=" + home.string();
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only the folders of processes have names made of digits; the rest of /proc is passed
        // over, which also keeps stoi below from being given a word.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this line, or belong to someone else. The
        // stream then fails and the process is left out.
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(in, var, '\0'))
            if (var == needle) {
                out.push_back(std::stoi(name));
                // One match is enough; going on could list the same process twice.
                break;
            }
    }
    return out;
}

std::string cmdline_of(int pid) {
    // The arguments are separated by NUL bytes, which are turned into blanks so that the text can
    // be searched and printed.
    std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// Binds to port 0 so that the system picks an unused port, and reads the number back. The socket
// is closed before the return, as the bridge has to bind that port itself. If the bind or the
// query fails, the result is 0.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Closing the main window as a user does (the window manager's delete
// request) ends the bridge and the tunnel with the application: nothing it
// started is left.
TEST(MainWindowClose, EndsTheBridgeTheTunnelAndEveryProcessOfOurs) {
    // The page starts the tunnel once the bridge runs and then waits for a file that never comes,
    // so before the time limit only the closing of the window can end the run. A second thread
    // waits until both helpers are up and then sends that close.
    QV_NEED_DISPLAY();
    const auto home = testing::make_temp_dir("qv-close-home-");
    testing::BackendTree tree((std::string(QV_SOURCE_DIR) + "/bundle"));  // the real bundle, found in developer mode
    const auto bin = home / "bin";
    std::filesystem::create_directories(bin);
    // The link carries the name of the real tunnel program, and its folder is put first in PATH
    // for the run, so the script is found before any installed one.
    std::filesystem::create_symlink((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_tunnel.sh"), bin / "cloudflared");
    const auto tunnel_log = home / "tunnel.log";
    const auto dir = testing::make_temp_dir("qv-close-script-");
    // The bridge starts by itself 1.5 s after setup; the tunnel on request.
    testing::write_file(dir / "page.js", R"JS(
        let bridge = null;
        for (let i = 0; i < 600; i++) {
            bridge = await probe.invoke('bridge_status', {}).catch(() => null);
            if (bridge && bridge.running) break;
            await probe.sleep(100);
        }
        probe.print(bridge && bridge.running ? 'bridge running' : 'no bridge');
        probe.print(await probe.invoke('tunnel_start', {}).then((t) => 'tunnel ' + t.running, (e) => 'err ' + e));
        await probe.waitFile('/nonexistent/never');
    )JS");

    // This and the next values are filled by the closing thread and read after the join.
    std::vector<int> before;
    std::string bridge_cmd;
    std::uint32_t tunnel_pid = 0;
    bool sent = false, main_above = true;
    std::thread closer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The tunnel's address is saved once it has been captured.
        const auto url_file = home / ".dravik" / "tunnel-url.txt";
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(url_file)) {
                // The fake's log begins with its process id, which is read as a number. The id is
                // needed later, when the process should be gone and can no longer be looked up.
                std::istringstream(testing::read_file(tunnel_log)) >> tunnel_pid;
                before = processes_with_home(home);
                for (int pid : before)
                    if (cmdline_of(pid).find("bridge-server") != std::string::npos) bridge_cmd = cmdline_of(pid);
                // The loop ends only when the saved address and the bridge process have both been
                // seen. Closing sooner would prove nothing about a helper that had not started.
                if (!bridge_cmd.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        XWin main = wait_for("Dravik", home, true, 30);
        main_above = main.above;
        Display* d = XOpenDisplay(nullptr);
        // Leaves `sent` false, which the main thread reports.
        if (!d || !main.found) return;
        // Builds the message a window manager sends when the close button is pressed: a
        // WM_PROTOCOLS client message whose first value is WM_DELETE_WINDOW. The application can
        // then run its own close steps; killing the client would skip them.
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = main.id;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window, which is the application.
        sent = XSendEvent(d, main.id, False, NoEventMask, &ev) != 0;
        // Xlib keeps requests in a buffer; the flush sends the event out.
        XFlush(d);
        XCloseDisplay(d);
    });
    // Not started through run_app, because that writes a client-only mode into the profile, and
    // this test needs the real bridge.
    auto r = testing::run_program({QV_WINDOW_PROBE, "--timeout", "180", "--script", (dir / "page.js").string()},
                                  {{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                                   {"XDG_CACHE_HOME", (home / ".cache").string()},
                                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"APPDATA", std::nullopt},
                                   {"ProgramData", std::nullopt},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                   {"FAKE_TUNNEL_MODE", "quick"},
                                   {"FAKE_TUNNEL_LOG", tunnel_log.string()},
                                   {"DRAVIK_BRIDGE_PORT", std::to_string(free_port())},
                                   {"LSAN_OPTIONS", (std::string("suppressions=") + QV_LSAN_SUPPRESSIONS)}});
    closer.join();
    EXPECT_TRUE(sent) << "the main window was never found";
    EXPECT_FALSE(main_above) << "only the computer-control windows stay on top";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The close may come before the tunnel's answer is printed.
    EXPECT_EQ(r.out.rfind("bridge running\n", 0), 0u) << r.out << r.err;
    // The closing thread waited for this file to exist, so its absence now is the work of the
    // shutdown.
    EXPECT_FALSE(std::filesystem::exists(home / ".dravik" / "tunnel-url.txt")) << "the tunnel was not stopped";
    EXPECT_FALSE(bridge_cmd.empty()) << "no bridge process was seen";
    // Checked before the next line, as waiting for the end of process 0 would say nothing about
    // the tunnel.
    EXPECT_NE(tunnel_pid, 0u);
    EXPECT_TRUE(testing::wait_gone(tunnel_pid)) << "the tunnel outlived the close";
    // The web views' helpers end once the application is gone; give them a moment.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<int> left = processes_with_home(home);
    // Ends as soon as nothing is left, so the 20 seconds are spent only when something remains.
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = processes_with_home(home);
    }
    // One failure for each process, with its command line, so the report names what stayed behind.
    for (int pid : left) ADD_FAILURE() << "left running: " << pid << " " << cmdline_of(pid);
    // The log tells a close that went through the window's request from an exit for some other
    // reason.
    const std::string lifecycle = testing::read_file(home / ".dravik" / "logs" / "app-lifecycle.jsonl");
    EXPECT_NE(lifecycle.find("\"window-close-requested\""), std::string::npos) << lifecycle;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(home, ec);
}


// The page processes the application of this test runs.
std::set<int> web_processes(const std::filesystem::path& home) {
    std::set<int> out;
    for (int pid : processes_with_home(home)) {
        // The kernel cuts this name to 15 characters, so the 16 of WebKitWebProcess lose the last
        // "s". The file ends with a line break, so the start is compared and not the whole text.
        std::string comm = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm.rfind("WebKitWebProces", 0) == 0) out.insert(pid);
    }
    return out;
}

// All the application's own windows, the hidden computer-control ones too,
// share one page process; the native browser pane keeps a process of its own.
TEST(WebProcesses, OneForAllOwnWindowsAndOneMoreForThePane) {
    QV_NEED_DISPLAY();
    Server site;
    ASSERT_NE(site.port, 0);
    // A page without scripts: it neither redirects nor opens windows, so one location event is
    // expected.
    testing::write_file(site.dir / "plain.html", "<!doctype html><title>plain</title>Plain page");
    const auto home = testing::make_temp_dir("qv-processes-home-");
    const auto lifecycle = home / ".dravik" / "logs" / "app-lifecycle.jsonl";
    // Two files that hold the page back. It opens the pane only after the first count, and it ends
    // only after the second.
    const auto counted = site.dir / "counted", done = site.dir / "done";
    // The page marks its steps in the lifecycle log, where the test can see them.
    auto mark = [](const char* step) {
        // Returns one line of script that logs the given step. The watcher finds it by searching
        // the log for the same "step" entry, so the names used there and here must match.
        return std::string("await probe.invoke('frontend_diagnostic_log', { message: JSON.stringify("
                           "{ kind: 'ui-lifecycle', step: '") + step + "' }) });\n";
    };
    // The order is what makes the counts comparable: report that the windows are there, wait for
    // the first count, open the pane and wait up to 600 x 50 ms for its page, report again, and
    // wait for the second count.
    const std::string script =
        mark("windows-ready") + "await probe.waitFile(" + nlohmann::json(counted.string()).dump() + ");\n" +
        R"JS(
        const seen = [];
        probe.listen('native-browser-location', (e) => seen.push(e.payload !== undefined ? e.payload : e));
        probe.print(await probe.invoke('native_browser_open', { url: 'http://127.0.0.1:)JS" +
        std::to_string(site.port) + R"JS(/plain.html', x: 0, y: 0, width: 300, height: 200 }));
        for (let i = 0; i < 600 && seen.length < 1; i++) await probe.sleep(50);
        probe.print(seen.length);
        )JS" + mark("pane-loaded") + "await probe.waitFile(" + nlohmann::json(done.string()).dump() + ");\n";

    std::set<int> own, with_pane;
    std::thread watcher([&] {
        // Returns on the entry or after two minutes, without saying which. A step that never came
        // then shows in the checks after the join.
        auto wait_step = [&](const std::string& step) {
            const std::string needle = "\"step\":\"" + step + "\"";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (testing::read_file(lifecycle).find(needle) == std::string::npos &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        // The computer-control windows are made, and their pages asked for,
        // before the main page runs any script.
        wait_step("windows-ready");
        own = web_processes(home);
        testing::write_file(counted, "go");
        wait_step("pane-loaded");
        // Counted while the pane is still open, since the page is waiting for `done`, so its
        // process is there to be seen.
        with_pane = web_processes(home);
        testing::write_file(done, "go");
    });
    auto r = run_app(script, home, site.port);
    watcher.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A null for the opened pane, then the number of location events.
    EXPECT_EQ(r.out, "null\n1\n") << r.err;
    EXPECT_EQ(own.size(), 1u) << "page processes of the main and the computer-control windows";
    EXPECT_EQ(with_pane.size(), 2u) << "the pane's page runs apart from ours";
    // The sizes alone would also fit if the first process had been replaced by two new ones, so
    // the process of our own windows must be found again by its id.
    for (int pid : own) EXPECT_EQ(with_pane.count(pid), 1u) << "our page process was replaced";
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace qv::gui_test
