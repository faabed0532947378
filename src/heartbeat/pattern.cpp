/*
 * Wraps PCRE2 so that matches come out as owned strings, and trims white space with a small UTF-8
 * decoder of its own. The constructor compiles the expression; first makes one search, while all
 * and remove_all share one walk over the subject and differ only in what they do with each match.
 * Every search creates its own match data, so calls share nothing but the compiled code, which
 * they only read. Positions are byte offsets, not character counts.
 */
#include "heartbeat/pattern.hpp"

// Must be defined before pcre2.h is included, since the header maps its generic names to the 8-bit
// functions by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <stdexcept>

namespace qv::heartbeat {

struct Pattern::Impl {
    pcre2_code* code = nullptr;
    // Also runs when the constructor throws, because impl_ is already built by then;
    // pcre2_code_free does nothing on null.
    ~Impl() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (!ctx) throw std::invalid_argument("out of memory");
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_UCP, &code, &offset, ctx);
    // Only the compile needs the context, and freeing it before the test covers success and
    // failure alike.
    pcre2_compile_context_free(ctx);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof buf);
        throw std::invalid_argument(reinterpret_cast<const char*>(buf));
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Pattern::~Pattern() = default;

namespace {

// Matches from `start`; the match's bounds go to `begin`/`end`. False when
// nothing matches (or the engine gives up, which these patterns never make it do).
bool match_at(pcre2_code* code, pcre2_match_data* md, std::string_view subject, std::size_t start,
              std::uint32_t options) {
    // The bounds are left in md's offset vector. A negative code covers both no match and errors,
    // so a subject that is not valid UTF-8 simply has no match.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options, md, nullptr);
    return rc >= 0;
}

Pattern::Groups groups_of(pcre2_match_data* md, std::string_view subject) {
    const std::uint32_t n = pcre2_get_ovector_count(md);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Pattern::Groups out;
    out.reserve(n);
    // Offsets come in pairs, start then end. For "STATUS: OK" with one group they are 0, 10 and 8,
    // 10, which gives the whole text and "OK".
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ov[2 * i] == PCRE2_UNSET)
            out.emplace_back();
        else
            out.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    }
    return out;
}

// Walks the matches left to right; `visit(begin, end, md)` for each one.
template <class Visit>
void each_match(pcre2_code* code, std::string_view subject, Visit visit) {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) throw std::bad_alloc();
    std::size_t start = 0;
    // The <= allows one last try at the very end, where an empty match is still possible.
    while (start <= subject.size() && match_at(code, md, subject, start, 0)) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        visit(ov[0], ov[1], md);
        if (ov[1] > ov[0]) {
            start = ov[1];
            continue;
        }
        // An empty match: step over one whole character so matches never overlap.
        start = ov[1] + 1;
        // Bytes of the form 10xxxxxx continue a character. After an empty match before "é" (C3
        // A9), start goes from 0 to 1 and on to 2; PCRE2 refuses a start inside a character, which
        // would end the walk early.
        while (start < subject.size() &&
               (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
            ++start;
    }
    pcre2_match_data_free(md);
}

}  // namespace

std::optional<Pattern::Groups> Pattern::first(std::string_view subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!md) throw std::bad_alloc();
    std::optional<Groups> out;
    if (match_at(impl_->code, md, subject, 0, 0)) out = groups_of(md, subject);
    pcre2_match_data_free(md);
    return out;
}

std::vector<Pattern::Groups> Pattern::all(std::string_view subject) const {
    std::vector<Groups> out;
    each_match(impl_->code, subject, [&](std::size_t, std::size_t, pcre2_match_data* md) {
        out.push_back(groups_of(md, subject));
    });
    return out;
}

std::string Pattern::remove_all(std::string_view subject) const {
    std::string out;
    // End of the last match so far. Removing "b" from "abcb" appends "a", then "c", and after the
    // walk the empty remainder.
    std::size_t kept = 0;
    each_match(impl_->code, subject, [&](std::size_t begin, std::size_t end, pcre2_match_data*) {
        out.append(subject.substr(kept, begin - kept));
        kept = end;
    });
    out.append(subject.substr(kept));
    return out;
}

namespace {

// The code point starting at `i` and its length in bytes; the text is valid UTF-8.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as one byte, so callers still move forward
    // and never read past the end.
    if (i + len > s.size()) return {c, 1};
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each further byte adds six bits: E2 80 89 gives 2, then 0x80, then 0x2009, a thin space.
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// The listed ranges decide alone: U+200A is white space here, while U+200B, the zero-width space,
// is not.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The result is a view into s, so it is valid only as long as the text behind s. Text of nothing
// but white space gives an empty view.
std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    // Scans forward because decode_at reads from a character's first byte. For " a b " begin is 1
    // and end moves to 2, then 4, so the inner blank stays.
    std::size_t end = begin;
    // The end of the last character that is not white space.
    for (std::size_t i = begin; i < s.size();) {
        auto [cp, len] = decode_at(s, i);
        i += len;
        if (!is_unicode_space(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace qv::heartbeat
