/*
 * Judges the address and rectangle a page asks for, giving back a usable value or a refusal text,
 * and formats numbers for the trace lines.
 */
#include "native_browser/native_browser.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qv::native_browser {

Result<url::Url> parse_native_browser_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return err("Invalid browser URL: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return err("The native browser only accepts HTTP or HTTPS URLs.");
    return parsed;
}

Result<NativeBrowserBounds> check_native_browser_bounds(double x, double y, double width, double height) {
    // This comes first because NaN < 1 is false, so NaN would pass the size test below.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
        return err("Native browser bounds must be finite numbers.");
    if (width < 1 || height < 1) return err("Native browser bounds must have a positive size.");
    // The origin is clamped but the size is kept: x -20 with width 300 becomes 0 and 300.
    return NativeBrowserBounds{x < 0 ? 0 : x, y < 0 ? 0 : y, width, height};
}

std::string trace_number(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
    // 640 shows why there are two formats: two digits read back, but as "6.4e+02", so the inner
    // loop starts over with "%f" and returns "640".
    for (int digits = 1; digits <= 17; ++digits) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) != v) continue;
        // Written out in full: "%f" with just enough decimals.
        for (int decimals = 0; decimals <= 340; ++decimals) {
            char fixed[400];
            std::snprintf(fixed, sizeof fixed, "%.*f", decimals, v);
            if (std::strtod(fixed, nullptr) == v) return fixed;
        }
        return buf;
    }
    return std::to_string(v);
}

}  // namespace qv::native_browser
