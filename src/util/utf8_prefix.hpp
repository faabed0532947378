#pragma once
// The first `max_bytes` bytes of UTF-8 text, cut back to the start of a
// character so none is split (console previews of spoken texts).
#include <cstddef>
#include <string_view>

namespace qv::text {

inline std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    // Continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace qv::text
