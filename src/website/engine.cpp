/*
 * Renders template text in three passes whose order matters. Partials are pasted in first, so
 * their sections and variables are handled like the page's own; sections are then kept or dropped
 * by their token; variables are filled in last. That last pass runs once and does not rescan its
 * output, so a token value containing "{{NAME}}" appears literally. All three passes share
 * Regex::replace_all and differ in the pattern and the callback.
 */
#include "website/engine.hpp"

// Has to come before the header, which uses it to map the generic pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::website {

namespace fs = std::filesystem;

namespace {

// Each round opens one level of nested partials. The cap also ends a partial that includes itself;
// a tag left over after it stays in the text.
constexpr int kPartialRounds = 5;
// Each round resolves the innermost sections, so nesting up to 20 deep is worked off.
constexpr int kSectionRounds = 20;

// The name may hold no dot or slash, so read_partial looks directly inside _partials.
constexpr std::string_view kPartialPattern = R"(\{\{>([a-zA-Z0-9_\-]+)\}\})";
// The body may not contain another opening or closing section tag, which makes the innermost
// section match first. The closing name is captured separately and compared in the callback.
constexpr std::string_view kSectionPattern =
    R"((?s)\{\{([#^])([A-Z0-9_]+)\}\}((?:(?!\{\{[#^/])[\s\S])*?)\{\{/([A-Z0-9_]+)\}\})";
// Group 1 is the third opening brace of the raw form {{{NAME}}}, which then
// needs its third closing brace.
constexpr std::string_view kVariablePattern =
    R"((\{)?\{\{([A-Z0-9_]+)(?:\|(default|url):([^}]*))?\}\}(?(1)\}))";

// One compiled pattern, shared by every thread (PCRE2 code is read-only).
class Regex {
  public:
    explicit Regex(std::string_view pattern) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF, &code, &offset, nullptr);
        // The patterns are constants, so a failure here is a programming error and not bad input.
        if (!code_) throw std::logic_error("website template pattern does not compile");
    }
    ~Regex() { pcre2_code_free(code_); }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The groups of one match; an unset group is none.
    using Groups = std::array<std::optional<std::string_view>, 5>;

    // `text` with every match, left to right and without overlap, replaced
    // by what `replace` answers for its groups.
    template <class Replace>
    std::string replace_all(std::string_view text, Replace replace) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!md) throw std::bad_alloc();
        std::string out;
        std::size_t kept = 0;
        std::size_t start = 0;
        while (start <= text.size()) {
            int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                 start, 0, md, nullptr);
            // No match and a match error both end the scan; the text after the last replacement is
            // then copied unchanged.
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            const std::uint32_t n = pcre2_get_ovector_count(md);
            Groups g;
            // Group 0 is the whole match. The section and variable patterns have four groups each,
            // which fills the array; a pattern with more needs a larger one.
            for (std::uint32_t i = 0; i < n && i < g.size(); ++i)
                if (ov[2 * i] != PCRE2_UNSET) g[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
            out.append(text.substr(kept, ov[0] - kept));
            out.append(replace(g));
            kept = ov[1];
            // No pattern here matches empty text, so the scan always moves on.
            start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        }
        pcre2_match_data_free(md);
        out.append(text.substr(kept));
        return out;
    }

  private:
    pcre2_code* code_ = nullptr;
};

const Regex& partial_regex() {
    // Compiled on first use; the language makes this initialisation happen once even when threads
    // arrive together.
    static const Regex r(kPartialPattern);
    return r;
}
const Regex& section_regex() {
    static const Regex r(kSectionPattern);
    return r;
}
const Regex& variable_regex() {
    static const Regex r(kVariablePattern);
    return r;
}

// A partial's text, or empty text when it is missing, unreadable or not UTF-8.
std::string read_partial(const fs::path& template_dir, std::string_view name) {
    std::ifstream in(template_dir / "_partials" / (std::string(name) + ".html"), std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The patterns are compiled with PCRE2_UTF, so one invalid byte pasted into the page would
    // make later matches fail and leave its placeholders unreplaced.
    if (in.bad() || !text::is_valid_utf8(text)) return {};
    return text;
}

bool is_blank(std::string_view value) { return unicode::trim_white_space(value).empty(); }

bool is_true(const TokenMap& tokens, std::string_view name) {
    auto it = tokens.find(std::string(name));
    if (it == tokens.end()) return false;
    const std::string_view v = unicode::trim_white_space(it->second);
    // Case matters and other words count as true: " 0 " is false, while "False" and "no" are true.
    return !(v.empty() || v == "0" || v == "null" || v == "false");
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Query-string form: blanks as "+", every other byte outside the unreserved
// set percent-encoded.
std::string url_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, so that bytes above 127 give valid table indexes: "é" is C3 A9 and becomes
    // "%C3%A9".
    for (unsigned char c : value) {
        if (c == ' ') {
            out.push_back('+');
        } else if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// Reads the input once, so the ampersands it writes are not escaped again. Both quote characters
// are covered, so a value fits an attribute quoted either way.
std::string html_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

template <class Replace>
std::string repeat_until_stable(std::string text, int rounds, const Regex& re, Replace replace) {
    for (int i = 0; i < rounds; ++i) {
        // A round that changes nothing ends the loop early, since further rounds would give the
        // same text.
        std::string next = re.replace_all(text, replace);
        if (next == text) break;
        text = std::move(next);
    }
    return text;
}

}  // namespace

Escaping escaping_for(std::string_view file_name) {
    auto ends_with = [&](std::string_view suffix) {
        return file_name.size() >= suffix.size() &&
               file_name.substr(file_name.size() - suffix.size()) == suffix;
    };
    return ends_with(".html") || ends_with(".htm") ? Escaping::html : Escaping::none;
}

std::string render_website_template(std::string_view text, const TokenMap& tokens,
                                    const fs::path& template_dir, Escaping escaping) {
    std::string out = repeat_until_stable(
        std::string(text), kPartialRounds, partial_regex(),
        [&](const Regex::Groups& g) { return read_partial(template_dir, *g[1]); });

    out = repeat_until_stable(std::move(out), kSectionRounds, section_regex(),
                              [&](const Regex::Groups& g) -> std::string {
                                  // A mismatched pair such as {{#A}}x{{/B}} is put back unchanged,
                                  // so it counts as stable and does not use up the rounds.
                                  if (*g[2] != *g[4]) return std::string(*g[0]);
                                  // Keeps the body when the token's truth agrees with the tag:
                                  // with A set to "0", {{^A}}x{{/A}} gives "x" and {{#A}}x{{/A}}
                                  // gives nothing.
                                  const bool keep = is_true(tokens, *g[2]) == (*g[1] == "#");
                                  return keep ? std::string(*g[3]) : std::string();
                              });

    return variable_regex().replace_all(out, [&](const Regex::Groups& g) -> std::string {
        const bool raw = g[1].has_value();
        std::string value;
        auto it = tokens.find(std::string(*g[2]));
        // A blank value counts as unset: with CITY as two spaces, {{CITY|default:Town}} gives
        // "Town". Group 4 is the text after either colon, so the url form has a fallback too. With
        // neither, the result is empty.
        if (it != tokens.end() && !is_blank(it->second))
            value = it->second;
        else if (g[4])
            value = std::string(*g[4]);
        // Encoding comes before escaping and leaves nothing to escape: "a b&c" becomes "a+b%26c".
        if (g[3] && *g[3] == "url") value = url_encode(value);
        return escaping == Escaping::html && !raw ? html_escape(value) : value;
    });
}

}  // namespace qv::website
