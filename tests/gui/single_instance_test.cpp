// The whole program under the display, started twice on one profile: the
// second start brings the first one's window forward and ends, and the
// first keeps running alone. qv-invoke is no start of the program and works
// beside it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/private_display.hpp"
#include "gui/program_start.hpp"
#include "gui/shell_harness.hpp"
#include "tools/support/test_env.hpp"

namespace qv::gui_test {
namespace {
namespace fs = std::filesystem;

// The program on a profile of the test's own, as a user starts it.
class Program {
  public:
    explicit Program(const fs::path& home)
        // No bridge of another test is in the way.
        : pid_(start_program(home, testing::free_port())) {}
    ~Program() {
        if (started() && !ended()) {
            ::kill(pid_, SIGTERM);
            if (!wait_until([&] { return ended(); }, std::chrono::seconds(60))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
            }
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool ended() {
        if (!done_ && started() && ::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    // The exit code once ended; -1 for a death by signal.
    int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  private:
    pid_t pid_;
    int status_ = 0;
    bool done_ = false;
};

std::vector<nlohmann::json> lifecycle(const fs::path& home) {
    std::vector<nlohmann::json> out;
    std::ifstream in(home / ".dravik/logs/app-lifecycle.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

bool has_event(const fs::path& home, const std::string& event, pid_t pid) {
    for (const auto& e : lifecycle(home))
        if (e["event"] == event && e["pid"] == pid) return true;
    return false;
}

class X {
  public:
    X() : dpy_(XOpenDisplay(nullptr)) {}
    ~X() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Display* dpy() const { return dpy_; }
    Window root() const { return DefaultRootWindow(dpy_); }

    // Top-level windows from the bottom of the stack to its top.
    std::vector<Window> stack() const {
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy_, root(), &r, &parent, &children, &n))
            out.assign(children, children + n);
        if (children) XFree(children);
        return out;
    }

    std::optional<long> pid_of(Window w) const {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::optional<long> out;
        const Atom prop = XInternAtom(dpy_, "_NET_WM_PID", False);
        if (XGetWindowProperty(dpy_, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data && count == 1 && format == 32)
            out = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return out;
    }

    std::string title_of(Window w) const {
        char* name = nullptr;
        std::string out;
        if (XFetchName(dpy_, w, &name) && name) out = name;
        if (name) XFree(name);
        return out;
    }

    bool viewable(Window w) const {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }

    // The program's main window, once it is on the screen.
    std::optional<Window> main_window_of(pid_t pid) const {
        for (Window w : stack())
            if (pid_of(w) == pid && title_of(w) == "Dravik" && viewable(w)) return w;
        return std::nullopt;
    }

    // True when the keyboard focus is in `w` or a window inside it.
    bool focus_in(Window w) const {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        while (focus && focus != PointerRoot && focus != root()) {
            if (focus == w) return true;
            Window r, parent, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, focus, &r, &parent, &children, &n)) return false;
            if (children) XFree(children);
            focus = parent;
        }
        return false;
    }

    bool above(Window upper, Window lower) const {
        const auto s = stack();
        auto u = std::find(s.begin(), s.end(), upper);
        auto l = std::find(s.begin(), s.end(), lower);
        return u != s.end() && l != s.end() && u > l;
    }

  private:
    Display* dpy_;
};

TEST(SingleInstance, ASecondStartBringsTheFirstForwardAndEnds) {
    QV_NEED_DISPLAY();
    PrivateDisplay display;
    ASSERT_TRUE(display.ready()) << "Xvfb did not start";
    testing::TempHome home;
    X x;
    ASSERT_TRUE(x.dpy());

    Program first(home.path());
    ASSERT_TRUE(first.started());
    std::optional<Window> main;
    ASSERT_TRUE(wait_until(
        [&] {
            main = x.main_window_of(first.pid());
            return first.ended() || (main && has_event(home.path(), "app-ready", first.pid()));
        },
        std::chrono::seconds(120)));
    ASSERT_FALSE(first.ended()) << "the first start ended by itself: " << first.exit_code();

    // Another window goes over it and takes the focus, as when the user
    // went on working elsewhere.
    Window cover = XCreateSimpleWindow(x.dpy(), x.root(), 0, 0, 1280, 800, 0, 0, 0);
    XMapRaised(x.dpy(), cover);
    XSync(x.dpy(), False);
    ASSERT_TRUE(wait_until([&] { return x.viewable(cover); }, std::chrono::seconds(10)));
    // The first start brings its own window forward once it is shown, which
    // can land after the cover went up: the cover is raised until it stays.
    ASSERT_TRUE(wait_until(
        [&] {
            XRaiseWindow(x.dpy(), cover);
            XSetInputFocus(x.dpy(), cover, RevertToParent, CurrentTime);
            XSync(x.dpy(), False);
            return !x.focus_in(*main) && x.above(cover, *main);
        },
        std::chrono::seconds(10)));

    Program second(home.path());
    ASSERT_TRUE(second.started());
    // It only knocks and ends; generous room for the sanitizer build.
    ASSERT_TRUE(wait_until([&] { return second.ended(); }, std::chrono::seconds(20)))
        << "the second start did not end";
    EXPECT_EQ(second.exit_code(), 0);

    EXPECT_TRUE(wait_until([&] { return x.focus_in(*main) && x.above(*main, cover); },
                           std::chrono::seconds(10)))
        << "the first program's window did not come forward";
    EXPECT_FALSE(first.ended()) << "the first program ended";

    // The hand-over is on record under the second start's pid, and only the
    // first one started the program.
    int starts = 0, handovers = 0;
    for (const auto& e : lifecycle(home.path())) {
        if (e["event"] == "app-process-start") {
            ++starts;
            EXPECT_EQ(e["pid"], first.pid());
        }
        if (e["event"] == "app-handed-over") {
            ++handovers;
            EXPECT_EQ(e["pid"], second.pid());
            EXPECT_EQ(e["details"], (nlohmann::json{{"runningPid", first.pid()}}));
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(handovers, 1);

    // Several qv-invoke at once beside the running program, on its profile.
    std::vector<std::future<testing::RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return testing::run_program({QV_INVOKE, "get_crash_log", "{}"},
                                        {{"HOME", home.path().string()}});
        }));
    for (auto& run : runs) {
        auto r = run.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "{\"ok\":\"\"}\n") << r.err;
    }
    EXPECT_FALSE(first.ended());
    XDestroyWindow(x.dpy(), cover);
    XSync(x.dpy(), False);
}

TEST(SingleInstance, TwoStartsAtOnceLeaveOneProgram) {
    QV_NEED_DISPLAY();
    testing::TempHome home;
    Program a(home.path());
    Program b(home.path());
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(wait_until([&] { return a.ended() || b.ended(); }, std::chrono::seconds(60)));
    Program& gone = a.ended() ? a : b;
    Program& kept = a.ended() ? b : a;
    EXPECT_EQ(gone.exit_code(), 0);
    // The one left runs on; the profile is its alone.
    EXPECT_TRUE(wait_until([&] { return has_event(home.path(), "app-ready", kept.pid()); },
                           std::chrono::seconds(120)));
    EXPECT_FALSE(kept.ended());
    EXPECT_TRUE(has_event(home.path(), "app-handed-over", gone.pid()));
    EXPECT_FALSE(has_event(home.path(), "app-process-start", gone.pid()));
}

}  // namespace
}  // namespace qv::gui_test
