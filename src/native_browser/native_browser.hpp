#pragma once
// The native browser pane: a second webview inside the main window over a
// rectangle the page chooses, steered by nine page commands. It reports
// finished loads and refused new windows through `native-browser-location`.
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/url.hpp"

namespace qv::native_browser {

inline constexpr const char* kLabel = "native-browser";

struct NativeBrowserBounds {
    double x = 0, y = 0, width = 1, height = 1;
};

// An absolute http or https URL, or the refusal text.
Result<url::Url> parse_native_browser_url(std::string_view text);
Result<NativeBrowserBounds> check_native_browser_bounds(double x, double y, double width, double height);
// Shortest form that reads back to the same value, never with an exponent.
std::string trace_number(double v);

}  // namespace qv::native_browser
