// The webview shell itself, in this process: the page bridge, the asset
// scheme, events, main-thread work, run and window events, window settings.
#include <gtest/gtest.h>

#include <set>

#include "gui/shell_harness.hpp"
#include "main/asset_table.hpp"
#include "platform/env.hpp"
#include "tools/support/gdk_key_press.hpp"

// X11 last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace qv::gui_test {
namespace {

using platform::IpcCall;

// The page awaits its calls one after another and wraps each result with outcome(), so one report
// holds an array whose places match the order of the calls. A reply of true becomes {ok: value}, a
// reply of false becomes {err: value}.
TEST(WebviewShell, InvokeResolvesAndRejectsWithTheExactJsonValue) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    // Holds the threads that answer 'later'. They must be joined before this vector goes away,
    // since destroying a joinable std::thread ends the process.
    std::vector<std::thread> workers;
    IpcCall bytes_call;
    h.commands = [&](IpcCall& call) {
        if (call.name == "echo") {
            // The body goes back as received, so this also shows what the handler gets for a call
            // without arguments: invoke('echo') comes back as {}, not null.
            call.reply(true, call.body);
        } else if (call.name == "later") {
            // Answered from another thread, after the handler returned.
            workers.emplace_back([reply = call.reply, body = call.body] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply(true, body);
            });
        } else if (call.name == "fail_text") {
            call.reply(false, "\"Failed to read the file: gone\"");
        } else if (call.name == "fail_object") {
            call.reply(false, R"({"code":7,"reason":"busy"})");
        } else if (call.name == "twice") {
            // The first reply settles the call and the second has no effect, so the page sees {ok:
            // 1}.
            call.reply(true, "1");
            call.reply(true, "2");
        } else if (call.name == "bytes") {
            // The call is a parameter that ends with the handler, so the two fields checked after
            // the run are copied out here.
            bytes_call.raw_body = call.raw_body;
            bytes_call.body = call.body;
            call.reply(true, "null");
        } else if (call.name == "dropped") {
            // Answered never: the shell must not leave the page waiting.
        } else {
            // False means the command is unknown, which the page sees as "Command NAME not found".
            // 'Echo' ends up here as well, because names are compared with their case.
            return false;
        }
        // 'dropped' also gets here. True claims the call as handled, so its error is "ended
        // without a reply" and not "not found".
        return true;
    };
    h.page("index.html", page_with_script(R"JS(
        await report([
          await outcome(qv.invoke('echo', { a: [1, 'x'], b: null })),
          await outcome(qv.invoke('echo')),
          await outcome(qv.invoke('later', { n: 2 })),
          await outcome(qv.invoke('fail_text', {})),
          await outcome(qv.invoke('fail_object', {})),
          await outcome(qv.invoke('no_such_command', {})),
          await outcome(qv.invoke('Echo', {})),
          await outcome(qv.invoke('twice', {})),
          await outcome(qv.invoke('bytes', new Uint8Array([0, 1, 255]))),
          await outcome(qv.invoke('dropped', {})),
        ]);
        await done();
    )JS"));
    EXPECT_EQ(h.run(), 0);
    for (auto& t : workers) t.join();

    ASSERT_EQ(h.reports.size(), 1u);
    const json expected = json::parse(R"([
        {"ok": {"a": [1, "x"], "b": null}},
        {"ok": {}},
        {"ok": {"n": 2}},
        {"err": "Failed to read the file: gone"},
        {"err": {"code": 7, "reason": "busy"}},
        {"err": "Command no_such_command not found"},
        {"err": "Command Echo not found"},
        {"ok": 1},
        {"ok": null},
        {"err": "Command dropped ended without a reply"}
    ])");
    EXPECT_EQ(h.reports[0], expected);
    EXPECT_TRUE(bytes_call.raw_body);
    // The length is given because the data starts with a zero byte. Built from the pointer alone,
    // the expected string would be empty.
    EXPECT_EQ(bytes_call.body, std::string("\x00\x01\xff", 3));
}

// Two refusals are checked in one run: an own page in a window made without ipc, and a foreign
// page loaded into the window that has it. Neither can report, so both write the outcome to
// document.title, which the test reads from the GTK side.
TEST(WebviewShell, OnlyOwnPagesOfIpcWindowsReachTheHandler) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html"), window("plain", "plain.html", /*ipc=*/false)};
    std::vector<std::string> echo_calls;
    h.commands = [&](IpcCall& call) {
        if (call.name != "echo") return false;
        // Noted before replying, so a call that got through would show up here even if its answer
        // never reached the page.
        echo_calls.push_back(call.window_label);
        call.reply(true, "true");
        return true;
    };
    // A window without the channel can only show what it got in its title.
    h.page("plain.html", R"(<!doctype html><script>
        window.__QV__.invoke('echo', {}).then(
          () => { document.title = 'resolved'; },
          (e) => { document.title = 'rejected: ' + e; });
        </script>)");
    h.page("index.html", page_with_script("await report('loaded');"));
    // The listener overwrites the title, so an event that reached this page would replace the
    // rejection text and fail the comparison below.
    const std::string foreign = R"(<!doctype html><script>
        window.__QV__.listen('*', () => { document.title = 'got an event'; });
        window.__QV__.invoke('echo', {}).then(
          () => { document.title = 'resolved'; },
          (e) => { document.title = 'rejected: ' + e; });
        </script>)";
    // Filled in while the windows still exist, since the views can no longer be found by title
    // after run() has returned.
    std::string plain_title, foreign_title;
    // Gives an empty string while the page has no title. index.html sets none, so an empty title
    // means that the foreign page has not had its answer yet, and the wait below relies on that.
    auto title = [](const char* window_title) {
        const char* t = webkit_web_view_get_title(find_view(window_title));
        return std::string(t ? t : "");
    };
    // This runs for the single 'loaded' report. The base address passed with the HTML gives the
    // new content an origin other than the application's, although it sits in the same window and
    // view.
    h.on_report = [&](const json&) {
        // Our page is up; now remote content in the window that has the channel.
        webkit_web_view_load_html(find_view("qv-test main"), foreign.c_str(),
                                  "https://remote.invalid/");
        wait_until(
            [&] { return !title("qv-test main").empty() && !title("qv-test plain").empty(); },
            [&] {
                // Emitted once both rejections are in the titles, so a late rejection cannot hide
                // a delivered event. That nothing arrives can only be seen by waiting, hence the
                // half second before the titles are read.
                h.shell->emit("tick", "1");
                after(500, [&] {
                    plain_title = title("qv-test plain");
                    foreign_title = title("qv-test main");
                    h.shell->request_exit(0);
                });
            });
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(plain_title, "rejected: The command channel is not open in this window");
    EXPECT_EQ(foreign_title,
              "rejected: The command channel is only open to the application's pages");
    EXPECT_TRUE(echo_calls.empty());
    EXPECT_EQ(h.reports, std::vector<json>{"loaded"});
}

// The pages register their listeners and then call 'listening'. After both calls a helper thread
// lets four threads emit ticks, joins them and emits 'stop', on which each page reports what it
// collected. The second of these reports ends the run.
TEST(WebviewShell, EventsFromAnyThreadReachEveryOwnPageInOrder) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html"), window("second", "index.html")};
    // stopTicks is called from inside its own callback, so removing a listener during delivery is
    // covered too. 'listening' is sent after both listeners are in place, otherwise early ticks
    // could be missed.
    h.page("index.html", page_with_script(R"JS(
        const all = [];
        let ticks = 0;
        const stopTicks = qv.listen('tick', () => { ticks += 1; stopTicks(); });
        qv.listen('*', (e) => {
          if (e.event === 'stop') report({ all, ticks }); else all.push([e.event, e.payload]);
        });
        await qv.invoke('listening', {});
    )JS"));
    // Each page should collect 4 * 40 = 160 ticks. 'stop' is not put into the list.
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::thread> emitters;
    // Atomic because the command handler raises it while the helper thread polls it.
    std::atomic<int> listening{0};
    h.commands = [&](IpcCall& call) {
        if (call.name != "listening") return false;
        ++listening;
        call.reply(true, "null");
        return true;
    };
    h.on_ready = [&] {
        // Start once both pages listen.
        std::thread([&] {
            // Waits at most 600 * 50 ms = 30 s. If a page never listens, the ticks go out anyway
            // and the run ends through the harness timeout.
            for (int i = 0; i < 600 && listening < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (int t = 0; t < kThreads; ++t) {
                // t is captured by value, because the loop goes on changing it while the threads
                // run.
                emitters.emplace_back([&h, t] {
                    for (int i = 0; i < kEach; ++i) {
                        // The string holds a quote, a closing script tag, a backslash and a
                        // newline, which would break a payload pasted unescaped into a script. The
                        // page must get it back unchanged.
                        h.shell->emit("tick",
                                      json{{"t", t}, {"i", i}, {"s", "\"</script>\\\n"}}.dump());
                    }
                });
            }
            // Joined before 'stop' goes out, so no tick can be emitted after it and a page that
            // sees 'stop' has the full list.
            for (auto& e : emitters) e.join();
            h.shell->emit("stop", "null");
        }).detach();
    };
    int finished_pages = 0;  // counted on the main thread, where reports arrive
    h.on_report = [&](const json& r) {
        // The first page to finish must not end the run, or the report of the other one could be
        // lost.
        if (r.is_object() && r.contains("all") && ++finished_pages == 2) h.shell->request_exit(0);
    };
    EXPECT_EQ(h.run(), 0);

    auto results = h.reports_with("all");
    ASSERT_EQ(results.size(), 2u) << "each page reports once";
    for (const auto& r : results) {
        EXPECT_EQ(r["ticks"], 1) << "an unlistened callback gets nothing more";
        ASSERT_EQ(r["all"].size(), static_cast<size_t>(kThreads * kEach));
        // The next index expected from each emitting thread, starting at 0. Threads may interleave
        // freely: (t0,0), (t2,0), (t0,1) passes, while (t0,1) before (t0,0) fails.
        std::map<int, int> next;
        for (const auto& e : r["all"]) {
            EXPECT_EQ(e[0], "tick");
            EXPECT_EQ(e[1]["s"], "\"</script>\\\n");
            const int t = e[1]["t"], i = e[1]["i"];
            EXPECT_EQ(i, next[t]++) << "events of one thread arrive in the order emitted";
        }
    }
}

TEST(WebviewShell, PostedWorkRunsOnTheMainThreadInOrder) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    h.page("index.html", "<!doctype html>");
    std::vector<std::pair<int, int>> ran;  // (poster, index), touched on the main thread only
    bool all_on_main = true;
    // Starts with the wrong answer, so the test fails if the worker never gets to ask.
    bool worker_is_main = true;
    h.on_ready = [&] {
        // Work posted from the main thread itself, kept under poster -1 so that its order is
        // checked apart from that of the four threads.
        for (int i = 0; i < 3; ++i) {
            h.shell->post_main([&, i] { ran.emplace_back(-1, i); });
        }
        std::thread([&] {
            worker_is_main = h.shell->on_main_thread();
            std::vector<std::thread> posters;
            for (int p = 0; p < 4; ++p) {
                posters.emplace_back([&, p] {
                    for (int i = 0; i < 200; ++i) {
                        h.shell->post_main([&, p, i] {
                            all_on_main = all_on_main && h.shell->on_main_thread();
                            ran.emplace_back(p, i);
                        });
                    }
                });
            }
            // All 800 items are queued before the exit is requested. The count after the run
            // therefore also shows that work posted ahead of an exit request is still carried out.
            for (auto& t : posters) t.join();
            h.shell->request_exit(0);
        }).detach();
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(worker_is_main);
    EXPECT_TRUE(all_on_main);
    ASSERT_EQ(ran.size(), 3u + 4 * 200);
    std::map<int, int> next;
    // A missing key starts at 0, so each poster, -1 included, must show 0, 1, 2 and so on without
    // gaps. The order between posters is left open.
    for (auto [p, i] : ran) EXPECT_EQ(i, next[p]++) << "poster " << p;
}

TEST(WebviewShell, RunAndWindowEventsInOrder) {
    QV_NEED_DISPLAY();
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        std::function<void(Harness&)> act;
        int code;
        std::vector<std::string> log;
    };
    // The whole log is compared, so an extra event fails as well as a missing one. Note the two
    // orders: request_exit logs the exit request before the windows are destroyed, while closing
    // the last window destroys it first and then logs a request without a code.
    const std::vector<Case> cases = {
        {"exit requested from another thread",
         {"main"},
         [](Harness& h) { std::thread([&h] { h.shell->request_exit(7); }).detach(); },
         7,
         {"setup", "ready", "exit-requested:7", "window:main:destroyed", "exit", "dispose"}},
        {"the user closes the last window",
         {"main"},
         [](Harness&) { gtk_window_close(find_window("qv-test main")); },
         0,
         {"setup", "ready", "window:main:close", "window:main:destroyed", "exit-requested:none",
          "exit", "dispose"}},
        {"closing one of two windows ends nothing",
         {"main", "other"},
         [](Harness& h) {
             // The 300 ms give the shell time to ask for an exit by itself if it wrongly did so
             // when one window closed. That would be logged as "exit-requested:none" instead of
             // the 0 requested afterwards.
             gtk_window_close(find_window("qv-test other"));
             after(300, [&h] { h.shell->request_exit(0); });
         },
         0,
         {"setup", "ready", "window:other:close", "window:other:destroyed", "exit-requested:0",
          "window:main:destroyed", "exit", "dispose"}},
        {"a second exit request is ignored",
         {"main"},
         [](Harness& h) {
             // Both requests are made in one callback. The first decides the exit code, and the
             // second leaves no entry in the log.
             h.shell->request_exit(3);
             h.shell->request_exit(4);
         },
         3,
         {"setup", "ready", "exit-requested:3", "window:main:destroyed", "exit", "dispose"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const auto& label : c.labels) h.windows.push_back(window(label, "index.html"));
        h.page("index.html", "<!doctype html>");
        // The action runs from a timer, after the Ready handler has returned. c and h can be
        // captured by reference because run() stays inside this loop pass until the shell has
        // ended.
        h.on_ready = [&] { after(200, [&] { c.act(h); }); };
        EXPECT_EQ(h.run(), c.code);
        EXPECT_EQ(h.log, c.log);
    }
}

TEST(WebviewShell, SetupErrorStopsTheApplication) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    h.page("index.html", "<!doctype html>");
    // The error text must come out on stderr behind the "Failed to setup app: " prefix, and run()
    // must return 101 without an exit request.
    h.setup = [] { return Result<void>(err("no operator windows")); };
    ::testing::internal::CaptureStderr();
    const int code = h.run();
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_NE(err_text.find("Failed to setup app: no operator windows\n"), std::string::npos)
        << err_text;
    EXPECT_EQ(h.log, std::vector<std::string>{"setup"}) << "no Ready, no exit events, no disposal";
}

// Reads the X server's view of a window: the _NET_WM_STATE atoms and the
// number of rectangles in its input shape.
struct XFacts {
    std::set<std::string> wm_state;
    // -1 means that the server was not asked, because the window had no GdkWindow. It has to
    // differ from 0, which is the result expected of a click-through window.
    int input_rects = -1;
};

XFacts x_facts(GtkWindow* w) {
    XFacts f;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // A widget has no GdkWindow until it is realized, which can be the case for a window that was
    // never shown.
    if (!gw) return f;
    Display* d = GDK_WINDOW_XDISPLAY(gw);
    ::Window xid = GDK_WINDOW_XID(gw);
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    // The length 64 counts 32-bit units, so up to 64 atoms are read. A window without the property
    // still gives Success but no data, hence the second condition.
    if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &n, &rest, &data) == Success &&
        data) {
        // Xlib hands out items of format 32 as an array of longs, whatever the size of a long, and
        // Atom has that same width. Reading them as 32-bit integers would go wrong on 64-bit
        // systems.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            // The name belongs to Xlib's caller. The set stores its own copy, so it can be freed
            // right after the insert.
            char* name = XGetAtomName(d, atoms[i]);
            f.wm_state.insert(name);
            XFree(name);
        }
        XFree(data);
    }
    int count = 0, ordering = 0;
    // A window whose input shape was never set reports its default rectangle, so a count of 0
    // needs a shape that was made empty on purpose. The pointer may be null in that case.
    XRectangle* rects = XShapeGetRectangles(d, xid, ShapeInput, &count, &ordering);
    f.input_rects = count;
    if (rects) XFree(rects);
    return f;
}

TEST(WebviewShell, WindowSpecSettingsReachTheWindow) {
    QV_NEED_DISPLAY();
    Harness h;
    auto main = window("main", "index.html");
    main.width = 1440;
    main.height = 900;
    main.min_width = 1200;
    main.min_height = 750;
    // Sets the flags that main leaves at their defaults, so the two windows show both sides of
    // each setting.
    auto overlay = window("overlay", "index.html", false);
    overlay.width = 96;
    overlay.height = 96;
    overlay.resizable = false;
    overlay.decorations = false;
    overlay.transparent = true;
    overlay.shadow = false;
    overlay.always_on_top = true;
    overlay.focusable = false;
    overlay.click_through = true;
    overlay.skip_taskbar = true;
    auto hidden = window("hidden", "index.html", false);
    hidden.visible = false;
    h.windows = {main, overlay, hidden};
    h.page("index.html", "<!doctype html><body style='background:transparent'>");

    struct Seen {
        bool found = false, decorated = false, accept_focus = false, skip_taskbar = false,
             resizable = false, rgba = false, visible = false;
        int width = 0, height = 0;
        XFacts x;
        GdkRGBA background{};
    };
    std::map<std::string, Seen> seen;
    h.on_ready = [&] {
        // The second gives the windows time to be mapped and sized. The facts are gathered here
        // because the windows are destroyed when the shell exits.
        after(1000, [&] {
            for (const char* label : {"main", "overlay", "hidden"}) {
                GtkWindow* w = find_window(std::string("qv-test ") + label);
                Seen s;
                s.found = w != nullptr;
                if (w) {
                    s.decorated = gtk_window_get_decorated(w);
                    s.accept_focus = gtk_window_get_accept_focus(w);
                    s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
                    s.resizable = gtk_window_get_resizable(w);
                    s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
                    GdkVisual* visual = gtk_widget_get_visual(GTK_WIDGET(w));
                    // A depth of 32 bits is taken as the sign of a visual with an alpha channel;
                    // the usual depth without one is 24.
                    s.rgba = visual && gdk_visual_get_depth(visual) == 32;
                    gtk_window_get_size(w, &s.width, &s.height);
                    s.x = x_facts(w);
                    webkit_web_view_get_background_color(find_view(std::string("qv-test ") + label),
                                                         &s.background);
                }
                seen[label] = s;
            }
            h.shell->request_exit(0);
        });
    };
    EXPECT_EQ(h.run(), 0);

    // If the window was never looked at, this makes an empty entry with found == false, and the
    // assertion below stops the test.
    const Seen& m = seen["main"];
    ASSERT_TRUE(m.found);
    EXPECT_TRUE(m.decorated);
    EXPECT_TRUE(m.accept_focus);
    EXPECT_FALSE(m.skip_taskbar);
    EXPECT_TRUE(m.resizable);
    EXPECT_FALSE(m.rgba);
    EXPECT_EQ(m.width, 1440);
    EXPECT_EQ(m.height, 900);
    EXPECT_EQ(m.x.wm_state.count("_NET_WM_STATE_ABOVE"), 0u);
    EXPECT_NE(m.x.input_rects, 0) << "the main window takes the pointer";
    EXPECT_EQ(m.background.alpha, 1.0);

    const Seen& o = seen["overlay"];
    ASSERT_TRUE(o.found);
    EXPECT_FALSE(o.decorated);
    EXPECT_FALSE(o.accept_focus);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_FALSE(o.resizable);
    EXPECT_TRUE(o.rgba) << "a transparent window needs an RGBA visual";
    EXPECT_EQ(o.width, 96);
    EXPECT_EQ(o.height, 96);
    EXPECT_EQ(o.x.wm_state.count("_NET_WM_STATE_ABOVE"), 1u);
    EXPECT_EQ(o.x.wm_state.count("_NET_WM_STATE_SKIP_TASKBAR"), 1u);
    EXPECT_EQ(o.x.input_rects, 0) << "click-through: an empty input shape";
    EXPECT_EQ(o.background.alpha, 0.0) << "the page draws on a clear background";

    EXPECT_TRUE(seen["hidden"].found);
    EXPECT_FALSE(seen["hidden"].visible);
}

// Sends one key press to a window as if typed.
void press(GtkWindow* w, guint keyval, GdkModifierType state) {
    // The widget must be realized by now, since the event is sent to its GdkWindow.
    testing::send_key_press(gtk_widget_get_window(GTK_WIDGET(w)), keyval, state);
}

// The same keys are typed twice into one page, before and after the accelerators are turned off.
// The page collects what it sees and reports the list at each plain z, and each report starts the
// next step.
TEST(WebviewShell, BrowserAcceleratorKeysCanBeTurnedOff) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    // splice(0) returns the collected keys and empties the list, so the second round starts fresh.
    // Names are put in lower case, which turns F5 into f5 and ArrowLeft into arrowleft.
    h.page("index.html", page_with_script(R"JS(
        const keys = [];
        window.addEventListener('keydown', (e) => {
          // A plain z ends each round: every key before it has been handled.
          if (e.key === 'z' && !e.ctrlKey) { report(keys.splice(0)); return; }
          keys.push((e.ctrlKey ? 'Ctrl+' : '') + (e.altKey ? 'Alt+' : '') + e.key.toLowerCase());
        });
        await report('ready');
    )JS"));
    const auto ctrl = GDK_CONTROL_MASK;
    // C++ does not convert a plain 0 to the enum type, so the empty modifier set needs a cast.
    const auto none = static_cast<GdkModifierType>(0);
    auto type_all = [&] {
        GtkWindow* w = find_window("qv-test main");
        press(w, GDK_KEY_r, ctrl);
        press(w, GDK_KEY_F5, none);
        press(w, GDK_KEY_p, ctrl);
        press(w, GDK_KEY_f, ctrl);
        press(w, GDK_KEY_equal, ctrl);
        press(w, GDK_KEY_minus, ctrl);
        press(w, GDK_KEY_0, ctrl);
        press(w, GDK_KEY_Left, GDK_MOD1_MASK);
        press(w, GDK_KEY_a, ctrl);  // editing keys stay with the page
        press(w, GDK_KEY_c, ctrl);
        press(w, GDK_KEY_b, none);
        // Must come last: the page sends its list on this key, and anything typed after it would
        // fall into the next round.
        press(w, GDK_KEY_z, none);
    };
    h.on_ready = [&] { (void)h.shell->focus("main"); };
    h.on_report = [&](const json&) {
        // The harness stores a report before calling this, so the count includes the current one:
        // 1 is 'ready', 2 the first round of keys, 3 the second.
        switch (h.reports.size()) {
            case 1:
                type_all();
                break;
            case 2:
                EXPECT_TRUE(h.shell->disable_browser_accelerator_keys("main"));
                type_all();
                break;
            default:
                h.shell->request_exit(0);
        }
    };
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(h.reports.size(), 3u);
    EXPECT_EQ(h.reports[1], json::parse(R"(["Ctrl+r", "f5", "Ctrl+p", "Ctrl+f", "Ctrl+=",
        "Ctrl+-", "Ctrl+0", "Alt+arrowleft", "Ctrl+a", "Ctrl+c", "b"])"))
        << "before, every key reaches the page";
    // The browser keys no longer reach the page, while the editing keys and plain typing still do.
    EXPECT_EQ(h.reports[2], json::parse(R"(["Ctrl+a", "Ctrl+c", "b"])"));
}

TEST(WebviewShell, DeveloperExtrasOnlyWhenDravikDevIsOne) {
    QV_NEED_DISPLAY();
    // The variable belongs to the whole test process, so its value is kept here and put back at
    // the end for the tests that follow.
    const auto saved = platform::get_env("DRAVIK_DEV");
    for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"1", true}, {"true", false}, {"", false}, {"0", false}}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Set before the Harness is made, because its construction already creates the shell.
        if (value)
            platform::set_env("DRAVIK_DEV", *value);
        else
            platform::unset_env("DRAVIK_DEV");
        Harness h;
        h.windows = {window("main", "index.html")};
        h.page("index.html", "<!doctype html>");
        // Starts as the opposite of what is expected, so a run that never gets to Ready fails the
        // comparison.
        bool extras = !on;
        h.on_ready = [&] {
            extras = webkit_settings_get_enable_developer_extras(
                webkit_web_view_get_settings(find_view("qv-test main")));
            h.shell->request_exit(0);
        };
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(extras, on);
    }
    if (saved)
        platform::set_env("DRAVIK_DEV", *saved);
    else
        platform::unset_env("DRAVIK_DEV");
}

TEST(WebviewShell, AssetSchemeServesTypesStatusAndPolicy) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    // Allows scripts from the page's own origin but not inline ones. The inline script in
    // index.html must therefore be blocked while test.js runs.
    h.content_security_policy = "script-src 'self'";
    h.page("index.html", R"(<!doctype html><script>window.inlineRan = true;</script>
        <script type="module" src="test.js"></script>)");
    h.page("a b.txt", "spaced", "text/plain; charset=utf-8");
    // An empty type makes the shell fall back to application/octet-stream. The length is passed
    // because the content begins with a zero byte.
    h.page("data.bin", std::string("\x00\x01\x02", 3), "");
    // The prelude is put in front by hand, since page_with_script would make an inline script that
    // the policy blocks. Top-level await works because the file is loaded as a module. The paths
    // cover percent decoding, a missing file, the empty path that leads to index.html, and a query
    // with a fragment that must not affect the lookup.
    h.page("test.js", std::string(kPrelude) + R"JS(
        const rows = [];
        for (const path of ['index.html', 'test.js', 'a%20b.txt', 'data.bin', 'missing.png', '', 'index.html?x=1#y']) {
          const r = await fetch(path);
          const body = await r.arrayBuffer();
          rows.push({ path, status: r.status, type: r.headers.get('content-type'),
                      csp: r.headers.get('content-security-policy'), bytes: body.byteLength });
        }
        await report({ rows, inlineRan: window.inlineRan === true, origin: location.origin,
                       secure: window.isSecureContext });
        await done();
    )JS",
           "text/javascript; charset=utf-8");
    EXPECT_EQ(h.run(), 0);
    ASSERT_EQ(h.reports.size(), 1u);
    const json& r = h.reports[0];
    EXPECT_EQ(r["inlineRan"], false) << "the policy header is enforced";
    EXPECT_EQ(r["secure"], true);
    const std::string html_len = std::to_string(h.assets["/index.html"].bytes.size());
    // The policy is expected on the HTML answers and is null on the others, the 404 included.
    // Sizes are given for two rows: "spaced" has 6 bytes and data.bin has 3.
    const json expected = json::parse(R"([
      {"path": "index.html", "status": 200, "type": "text/html; charset=utf-8", "csp": "script-src 'self'"},
      {"path": "test.js", "status": 200, "type": "text/javascript; charset=utf-8", "csp": null},
      {"path": "a%20b.txt", "status": 200, "type": "text/plain; charset=utf-8", "csp": null, "bytes": 6},
      {"path": "data.bin", "status": 200, "type": "application/octet-stream", "csp": null, "bytes": 3},
      {"path": "missing.png", "status": 404, "type": "text/plain; charset=utf-8", "csp": null},
      {"path": "", "status": 200, "type": "text/html; charset=utf-8", "csp": "script-src 'self'"},
      {"path": "index.html?x=1#y", "status": 200, "type": "text/html; charset=utf-8", "csp": "script-src 'self'"}
    ])");
    ASSERT_EQ(r["rows"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        json row = r["rows"][i];
        // A row without an expected size is compared without one, because json equality would
        // otherwise fail on the extra key.
        if (!expected[i].contains("bytes")) row.erase("bytes");
        EXPECT_EQ(row, expected[i]);
    }
}

TEST(WebviewShell, WindowOperationsAnswerErrors) {
    QV_NEED_DISPLAY();
    Harness h;
    h.windows = {window("main", "index.html")};
    h.page("index.html", "<!doctype html>");
    std::vector<std::string> errors;
    bool icon_ok = false;
    h.on_ready = [&] {
        auto& s = *h.shell;
        auto icon = assets::packaged_assets().get("/icon.png");
        icon_ok = icon && s.set_icon_png("main", *icon).ok();
        // Adds one entry per call, so the indexes checked after the run follow the order of the
        // calls below.
        auto note = [&](const Result<void>& r) { errors.push_back(r ? "ok" : r.error()); };
        note(s.set_icon_png("main", "not a png"));
        // "x" is no PNG either, yet the expected error names the window: the label is looked up
        // before the image is decoded.
        note(s.set_icon_png("nowhere", "x"));
        note(s.eval_script("nowhere", "1"));
        note(s.focus("nowhere"));
        note(s.disable_browser_accelerator_keys("nowhere"));
        note(s.create_window(window("main", "index.html")));
        // Windows can be added while the shell is running, and the new label is known as soon as
        // the call returns.
        note(s.create_window(window("late", "index.html")));
        errors.push_back(s.has_window("late") ? "has late" : "no late");
        s.request_exit(0);
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(icon_ok);
    ASSERT_EQ(errors.size(), 8u);
    // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
    // decoder's own wording open.
    EXPECT_EQ(errors[0].rfind("Failed to decode the window icon: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "window not found: nowhere");
    EXPECT_EQ(errors[2], "window not found: nowhere");
    EXPECT_EQ(errors[3], "window not found: nowhere");
    EXPECT_EQ(errors[4], "window not found: nowhere");
    EXPECT_EQ(errors[5], "a window labelled main exists already");
    EXPECT_EQ(errors[6], "ok");
    EXPECT_EQ(errors[7], "has late");
    // A window created during the run is destroyed at exit like those passed to run().
    EXPECT_NE(std::find(h.log.begin(), h.log.end(), "window:late:destroyed"), h.log.end());
}

// The shell is created but not run, so this test needs no display.
TEST(WebviewShell, ResourceDirIsTheExecutablesFolder) {
    auto shell = platform::make_webview_shell();
    auto dir = shell->resource_dir();
    ASSERT_TRUE(dir);
    // The expected path is normalized before the comparison, so resource_dir() has to return a
    // path without "." or ".." parts or a trailing slash.
    EXPECT_EQ(*dir, std::filesystem::path((std::string(QV_BINARY_DIR) + "/tests/gui")).lexically_normal().string());
}

}  // namespace
}  // namespace qv::gui_test
