// The operator status reader and the indicator's placement (no display needed).
#include <gtest/gtest.h>

#include <climits>

#include "main/operator_windows.hpp"
#include "main/setup.hpp"

namespace qv::operator_windows {
namespace {

// Checks the functions behind the operator windows by their return values alone. Status bodies go
// through parse_operator_status, and is_active is asked only about those that parsed. Placement
// and script both take an optional selected window, so the fallback for having none is checked for
// each. The remaining tests fix the settings of the three window specs and the link schemes that
// count as external.
TEST(OperatorStatus, ActiveOnlyForTheThreeStates) {
    // A missing "running", a key repeated at either level, a selected window without a height, and
    // an x of 2147483648, one past INT_MAX, each make the body no status. The unknown key "extra"
    // does not.
    struct Case {
        const char* body;
        int expected;  // -1: not a status, 0: inactive, 1: active
    } cases[] = {
        {R"({"running":true,"job":{"state":"running"}})", 1},
        {R"({"running":true,"job":{"state":"awaiting_approval"},"extra":1})", 1},
        {R"({"running":true,"job":{"state":"awaiting_ceo","selectedWindow":null}})", 1},
        {R"({"running":true,"stopped":true,"job":{"state":"running"}})", 0},
        {R"({"running":true,"job":{"state":"done"}})", 0},
        {R"({"running":true,"job":null})", 0},
        {R"({"running":false,"job":{"state":"running"}})", 0},
        {R"({"job":{"state":"running"}})", -1},
        {R"({"running":true,"running":true,"job":{"state":"running"}})", -1},
        {R"({"running":true,"job":{"state":"running","state":"running"}})", -1},
        {R"({"running":true,"job":{"state":"running","selectedWindow":{"title":"t","x":0,"y":0,"width":5}}})", -1},
        {R"({"running":true,"job":{"state":"running","selectedWindow":{"title":"t","x":2147483648,"y":0,"width":5,"height":5}}})", -1},
        {R"({"running":true} x)", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto s = parse_operator_status(c.body);
        const int got = !s ? -1 : is_active(*s) ? 1 : 0;
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

TEST(OperatorStatus, IndicatorPlacement) {
    // Centred near the top: on the first monitor (1920 - 480) / 2 = 720 and 0 + 18 = 18. The
    // window at 2000, 200 lies on the second, which gives 1920 + (1280 - 480) / 2 = 2320 and 100 +
    // 18 = 118. The windows off both monitors fall back to the first.
    const std::vector<platform::MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 100, 1280, 1024}};
    struct Case {
        std::optional<SelectedWindow> selected;
        std::pair<int, int> at;
    } cases[] = {
        {std::nullopt, {720, 18}},
        {SelectedWindow{"a", 2000, 200, 400, 300}, {1920 + 400, 118}},
        {SelectedWindow{"off", -5000, -5000, 10, 10}, {720, 18}},
        {SelectedWindow{"huge", INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {720, 18}},
    };
    for (const auto& c : cases) EXPECT_EQ(indicator_position(two, c.selected, 480), c.at);
    // Without a monitor the result is empty, not a default point.
    EXPECT_FALSE(indicator_position({}, std::nullopt, 480));
}

TEST(OperatorStatus, IndicatorScript) {
    // The && guard makes the script harmless on a page that has not defined the function. The keys
    // stand in alphabetical order, so the text can be compared whole.
    EXPECT_EQ(indicator_script(std::nullopt, 7842, "123"),
              "window.configureWindowsOperatorIndicator && window.configureWindowsOperatorIndicator("
              "{\"port\":7842,\"target\":\"selecting an application\",\"token\":\"123\"});");
    EXPECT_NE(indicator_script(SelectedWindow{"Mail", 0, 0, 1, 1}, 1, "t").find("\"target\":\"Mail\""),
              std::string::npos);
}

TEST(OperatorStatus, WindowSettings) {
    auto specs = operator_window_specs();
    ASSERT_EQ(specs.size(), 3u);
    // The checks by index rely on this order, with the indicator first.
    EXPECT_EQ(specs[0].label, "windows-operator-indicator");
    EXPECT_FALSE(specs[0].click_through);
    for (const auto& s : specs) {
        EXPECT_FALSE(s.visible);
        EXPECT_FALSE(s.focusable);
        EXPECT_TRUE(s.always_on_top && s.transparent && s.skip_taskbar && !s.decorations);
    }
    EXPECT_TRUE(specs[1].click_through && specs[2].click_through);
}

TEST(SetupHook, OnlyWebAndMailLinksLeaveThePage) {
    // The upper-case HTTPS shows that the scheme is matched without regard to case.
    for (const char* ok : {"http://a.test", "HTTPS://a.test", "mailto:x@y.test"})
        EXPECT_TRUE(setup::is_external_link(ok)) << ok;
    for (const char* no : {"", "file:///etc/passwd", "javascript:alert(1)", "qv://app/", "ftp://a", "/x"})
        EXPECT_FALSE(setup::is_external_link(no)) << no;
}

}  // namespace
}  // namespace qv::operator_windows
