#include "util/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "util/json_utf8.hpp"

namespace qv::unicode {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One map for the process: the mapping functions only read it.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        // "" is ICU's root locale (null would mean the default one).
        std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
        if (U_FAILURE(status)) m.reset();
        return m;
    }();
    return map.get();
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The code point at `i` (advanced past it); negative for an invalid sequence.
UChar32 next_utf8(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    // The full mapping of an ASCII text is the ASCII mapping; names are
    // mostly ASCII, and a search lower-cases every one it meets.
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string valid = json::to_valid_utf8(utf8);
    const UCaseMap* map = root_case_map();
    if (!map) return valid;
    // Lower case grows a text by at most a factor of three ("İ" to "i̇" is
    // two bytes to three); ICU says how much it needs when that is short.
    std::string out(valid.size() + valid.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         valid.data(), static_cast<int32_t>(valid.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return valid;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return valid;
}

char32_t next_code_point(std::string_view s, size_t& i) {
    auto at = static_cast<int32_t>(i);
    UChar32 c = next_utf8(s, at);
    i = static_cast<size_t>(at);
    return c < 0 ? kNotACodePoint : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_letter_or_digit(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view s) {
    int32_t begin = 0;
    const auto size = static_cast<int32_t>(s.size());
    while (begin < size) {
        int32_t next = begin;
        UChar32 c = next_utf8(s, next);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = begin;
    for (int32_t i = begin; i < size;) {
        UChar32 c = next_utf8(s, i);
        if (c < 0 || !u_isUWhiteSpace(c)) end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace qv::unicode
