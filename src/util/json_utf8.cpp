/*
 * Validates, repairs, decodes and encodes UTF-8 text. The check and the repair step over ASCII
 * bytes themselves and ask utf8_sequence_length about every other byte; it answers with a length
 * to advance by, or with 0 and a count of bytes to replace. The decoder makes no checks of its
 * own, so its bytes must already form a valid sequence.
 */
#include "util/json_utf8.hpp"

namespace qv::json {

// The lead byte fixes how many continuation bytes follow and narrows the range of the first one;
// later ones take the full 0x80 to 0xBF. For E2 82 41 the second byte passes and the third fails
// at k = 2, so skip is 2 and the 0x41 is left to be read as ordinary text.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& skip) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // E0 9F BF would decode to U+07FF, which fits in two bytes, so such overlong forms are
        // refused here.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // Below 0x90 the value would fit in three bytes; after F4, anything above 0x8F would pass
        // U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        skip = 1;
        return 0;
    }
    std::size_t n = s.size();
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= n) {
            // The text ends inside the sequence: skip covers exactly the bytes left, so a caller
            // that adds it lands on the end.
            skip = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            skip = k;
            return 0;
        }
    }
    return need + 1;
}

char32_t utf8_decode(const unsigned char* p, std::size_t len) {
    switch (len) {
        case 1:
            return p[0];
        case 2:
            return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Picks the shortest form by range, then splits the value into groups of six bits: U+20AC gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size(), skip = 0;
    while (i < n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(s, i, skip);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_lossy_utf8(std::string& out, std::string_view s) {
    std::size_t i = 0, n = s.size(), start = 0, skip = 0;
    while (i < n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(s, i, skip);
        if (len) {
            i += len;
            continue;
        }
        // Valid text is copied in whole runs; start marks the first byte not yet copied.
        out.append(s.data() + start, i - start);
        out.append(kReplacementChar);
        i += skip;
        start = i;
    }
    out.append(s.data() + start, n - start);
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lossy_utf8(out, s);
    return out;
}

}  // namespace qv::json
