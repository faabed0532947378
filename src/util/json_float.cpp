#include "util/json_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::json {

namespace {

// Shortest round-trip digits of |v| (finite, non-zero) and the layout rules
// shared by both widths; `max_plain` is the largest decimal exponent written
// without an exponent part, `min_plain` the smallest.
template <class F>
void append_shortest(std::string& out, F v, int max_plain, int min_plain) {
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == F(0)) {
        out.append("0.0");
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf: d[.ddd]e(+|-)xx
    char digits[32];
    int nd = 0;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int e = 0;
    if (p < res.ptr) {
        ++p;
        bool neg = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
        if (neg) e = -e;
    }
    // value = digits * 10^k; 10^(kk-1) <= value < 10^kk
    int kk = e + 1;
    int k = kk - nd;
    if (k >= 0 && kk <= max_plain) {
        out.append(digits, nd);
        out.append(static_cast<std::size_t>(kk - nd), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= max_plain) {
        out.append(digits, kk);
        out.push_back('.');
        out.append(digits + kk, nd - kk);
    } else if (kk > min_plain && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, nd);
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

template <class F>
std::string format_any(F v, void (*append)(std::string&, F)) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s;
    append(s, v);
    return s;
}

}  // namespace

void append_f64(std::string& out, double v) {
    append_shortest(out, v, 16, -5);
}
void append_f32(std::string& out, float v) {
    append_shortest(out, v, 13, -6);
}

std::string format_f64(double v) {
    return format_any<double>(v, &append_f64);
}
std::string format_f32(float v) {
    return format_any<float>(v, &append_f32);
}

float narrow_to_f32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from here
    // on, round-to-nearest gives infinity.
    constexpr double kHalfway = kMax + 0x1p103;
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    double a = std::fabs(v);
    if (a > kMax) {
        float r = a >= kHalfway ? std::numeric_limits<float>::infinity()
                                : std::numeric_limits<float>::max();
        return v < 0 ? -r : r;
    }
    return static_cast<float>(v);
}

}  // namespace qv::json
