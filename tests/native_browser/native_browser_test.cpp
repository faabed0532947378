/*
 * Tests the address and bounds rules of the browser pane by direct calls, then the number text,
 * then the commands through a separate program that has no main window. In that program the
 * address is checked first, the bounds second and the window last, so each refusal shows how far a
 * call got. The request is traced to stderr before any of these checks, with the values as they
 * were sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native_browser/native_browser.hpp"
#include "tools/support/test_env.hpp"

namespace qv::native_browser {
namespace {

TEST(NativeBrowser, UrlAndBoundsChecks) {
    EXPECT_EQ(parse_native_browser_url("ftp://x.test").error(),
              "The native browser only accepts HTTP or HTTPS URLs.");
    EXPECT_EQ(parse_native_browser_url("example.com").error(),
              "Invalid browser URL: relative URL without a base");
    // The result is the normalised address: scheme and host in lower case, and a slash for the
    // empty path.
    EXPECT_EQ(parse_native_browser_url("HTTPS://EXAMPLE.com")->href, "https://example.com/");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y, w, h;
        const char* error;
    } cases[] = {
        {-20, 5, 1, 1, nullptr},
        {0, 0, 0.5, 10, "Native browser bounds must have a positive size."},
        {0, 0, 10, 0.99, "Native browser bounds must have a positive size."},
        {NAN, 0, 10, 10, "Native browser bounds must be finite numbers."},
        {0, 0, inf, 0, "Native browser bounds must be finite numbers."},
    };
    // A negative x is moved to 0, and a side of exactly 1 is the smallest accepted. The last row
    // is both infinite and zero-sized and gets the finite text, so that check comes first. NaN
    // needs it too, since a comparison such as NaN < 1 is false.
    for (const auto& c : cases) {
        auto r = check_native_browser_bounds(c.x, c.y, c.w, c.h);
        if (!c.error) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->x, 0);
            EXPECT_EQ(r->y, 5);
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(NativeBrowser, TraceNumbers) {
    EXPECT_EQ(trace_number(100.0), "100");
    EXPECT_EQ(trace_number(12.5), "12.5");
    EXPECT_EQ(trace_number(-20), "-20");
    EXPECT_EQ(trace_number(0.1), "0.1");
    EXPECT_EQ(trace_number(1e21), "1000000000000000000000");
}

TEST(NativeBrowser, CommandsWithoutAPane) {
    testing::TempHome home;
    // Arguments go in pairs of command and JSON, and each pair prints one line. The second open
    // has a bad address and a width of 0.5, and the address is the fault reported. Hide, show and
    // close succeed with no pane, while navigate, reload and go back do not.
    auto r = testing::run_program(
        {QV_INVOKE, "native_browser_open", R"({"url":"ftp://x.test","x":0,"y":0,"width":10,"height":10})",
         "native_browser_open", R"({"url":"bad url","x":0,"y":0,"width":0.5,"height":10})",
         "native_browser_set_bounds", R"({"x":0,"y":0,"width":0.5,"height":10})",
         "native_browser_navigate", R"({"url":"http://127.0.0.1/"})", "native_browser_reload", "{}",
         "native_browser_go_back", "{}", "native_browser_hide", "{}", "native_browser_show", "{}",
         "native_browser_close", "{}", "native_browser_open",
         R"({"url":"HTTP://A.TEST","x":-20,"y":0,"width":1,"height":1})"},
        {{"HOME", home.path().string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"err\":\"The native browser only accepts HTTP or HTTPS URLs.\"}\n"
              "{\"err\":\"Invalid browser URL: relative URL without a base\"}\n"
              "{\"err\":\"Native browser bounds must have a positive size.\"}\n"
              "{\"err\":\"Native browser is not running.\"}\n"
              "{\"err\":\"Native browser is not running.\"}\n"
              "{\"err\":\"Native browser is not running.\"}\n"
              "{\"ok\":null}\n{\"ok\":null}\n{\"ok\":null}\n"
              "{\"err\":\"Quorvel main window is unavailable.\"}\n");
    EXPECT_NE(r.err.find("[native-browser] open requested: bad url at 0,0 0.5x10\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] open requested: HTTP://A.TEST at -20,0 1x1\n"), std::string::npos);
    EXPECT_NE(r.err.find("[native-browser] navigate requested: http://127.0.0.1/\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::native_browser
