/*
 * Parses an absolute URL into separate parts and rebuilds one normalised href from them. The
 * scheme comes off the front, then fragment and query off the back, so that authority and path
 * remain. For special schemes the authority splits into user info, host and port; parse_host picks
 * between an IPv6 literal, an IPv4 number and a domain name, and normalise_path resolves dot
 * segments. Other schemes keep the remainder as one encoded path. The helpers share no state, and
 * a failure returns an error sentence instead of a partial Url.
 */
#include "util/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qv::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that passed is_hex: 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Percent-encodes bytes outside printable ASCII and those in `extra`.
std::string encode(std::string_view s, std::string_view extra) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // A percent sign passes unless `extra` names it, so existing escapes survive instead of
    // turning into %25. The byte must be unsigned for the range test and the table index: 0xC3
    // gives %C3.
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits; "%zz" or a cut-off "%4" stays as written. Decoded output
        // is not scanned again, so "%2541" ends as "%41".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" counts as zero, while "010" reads as octal 8 and "08" is refused below.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix) d = c - '0';
        else return std::nullopt;
        v = v * radix + d;
        if (v > (1ull << 40)) v = (1ull << 40);  // far above any valid part
    }
    return v;
}

// Gives at least one part, which is why callers may use back(); "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (true) {
        auto dot = s.find('.', at);
        parts.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts;
}

// Tells whether a host must be an IPv4 address, judging by its last part alone and ignoring one
// trailing dot: "foo.0x1f" qualifies, and parse_ipv4 then refuses it because of "foo".
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return err("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return err("invalid IPv4 address");
    // The last part fills all the bytes the earlier ones leave. "127.1" has two parts, so the
    // limit is 1 << 24, and 1 + (127 << 24) prints as 127.0.0.1.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return err("invalid IPv4 address");
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Takes the text between the brackets and returns the normalised form with the brackets put back.
// index is the next piece to fill, and compress the piece where "::" stood, or -1.
Result<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> pieces{};
    int index = 0;
    int compress = -1;
    std::size_t i = 0;
    const auto bad = [] { return err("invalid IPv6 address"); };
    // A leading colon is valid only as "::". Both index and compress then start at 1, leaving
    // piece 0 as zero.
    if (i < s.size() && s[i] == ':') {
        if (s.size() < 2 || s[1] != ':') return bad();
        i = 2;
        index = 1;
        compress = 1;
    }
    while (i < s.size()) {
        if (index == 8) return bad();
        if (s[i] == ':') {
            if (compress != -1) return bad();
            ++i;
            compress = index;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && i < s.size() && is_hex(s[i])) {
            value = value * 16 + hex_value(s[i]);
            ++i;
            ++length;
        }
        // A dot means the digits just read open an embedded IPv4 tail, so i steps back to reread
        // them as decimal. The tail fills two pieces, hence index may be at most 6.
        if (i < s.size() && s[i] == '.') {
            if (length == 0 || index > 6) return bad();
            i -= length;
            int seen = 0;
            while (i < s.size()) {
                int part = -1;
                if (seen > 0) {
                    if (s[i] == '.' && seen < 4) ++i;
                    else return bad();
                }
                if (i >= s.size() || !is_digit(s[i])) return bad();
                while (i < s.size() && is_digit(s[i])) {
                    const int d = s[i] - '0';
                    if (part == -1) part = d;
                    else if (part == 0) return bad();
                    else part = part * 10 + d;
                    if (part > 255) return bad();
                    ++i;
                }
                pieces[index] = static_cast<std::uint16_t>(pieces[index] * 256 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return bad();
            break;
        }
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (i >= s.size()) return bad();
        } else if (i < s.size()) {
            return bad();
        }
        pieces[index++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces written after "::" to the end, leaving zeros in the gap. For "1::2",
        // index is 2 and compress 1, so one swap takes piece 1 to piece 7.
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return bad();
    }
    // Serialise, compressing the first longest run of two or more zeros.
    int best = -1, best_len = 1;
    for (int a = 0; a < 8;) {
        int b = a;
        while (b < 8 && pieces[b] == 0) ++b;
        // best_len starts at 1 and the comparison is strict, so a lone zero is not compressed and
        // the earlier of two equal runs wins.
        if (b - a > best_len) {
            best = a;
            best_len = b - a;
        }
        a = b == a ? a + 1 : b;
    }
    static const char* kHex = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int p = 0; p < 8; ++p) {
        if (ignore0 && pieces[p] == 0) continue;
        ignore0 = false;
        if (p == best) {
            // An earlier piece has already written its own colon, so one more completes "::"; at
            // piece 0 both are needed.
            out += p == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string h;
        std::uint16_t v = pieces[p];
        do {
            h.insert(h.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (p != 7) out += ':';
    }
    return out + "]";
}

// International labels to their "xn--" form as browsers do it: the UTS #46
// mapping (which lowercases) with transitional processing off, so that
// "faß" and "fass" stay two names.
Result<std::string> domain_to_ascii(const std::string& domain) {
    char* out = nullptr;
    // The C string ends at the first NUL, which parse_host has ruled out before calling. The
    // buffer comes from the library and goes back through idn2_free on both ways out.
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) {
        idn2_free(out);
        return err("invalid international domain name");
    }
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

// The order matters: brackets first, then decoding, then the international mapping, then the final
// checks, so that an escaped or mapped character is judged by what it turns into. "%31.2" decodes
// to "1.2" and becomes 1.0.0.2.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return err("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) return encode(input, "");
    std::string domain = percent_decode(input);
    // The length is given because the set starts with a NUL, where a plain C string would end.
    static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%\x7F", 20);
    auto forbidden = [](std::string_view d) {
        for (unsigned char c : d)
            if (c < 0x20 || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return true;
        return false;
    };
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
    if (!ascii) {
        // A forbidden ASCII byte is that, whatever else the name holds.
        if (forbidden(domain)) return err("invalid domain character");
        QV_TRY_ASSIGN(domain, domain_to_ascii(domain));
    }
    for (auto& c : domain) c = lower(c);
    if (domain.empty()) return err("empty host");
    // Needed again for international names, since the mapping can produce ASCII characters that
    // were not in the input.
    if (forbidden(domain)) return err("invalid domain character");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Resolves "." and ".." segments, escaped forms included, and encodes the rest: "/a/./b/../c"
// becomes "/a/c". The result begins with a slash, and ".." at the root has nothing to remove.
std::string normalise_path(std::string_view raw, bool special) {
    if (raw.empty()) return "/";
    if (raw.front() == '/' || (special && raw.front() == '\\')) raw.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t at = 0;
    bool trailing = false;
    // The <= lets an empty segment after a final slash through, so "/a/" keeps its slash.
    while (at <= raw.size()) {
        std::size_t end = at;
        while (end < raw.size() && raw[end] != '/' && !(special && raw[end] == '\\')) ++end;
        std::string seg(raw.substr(at, end - at));
        std::string low;
        for (char c : seg) low += lower(c);
        const bool is_dot = low == "." || low == "%2e";
        const bool is_dotdot = low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
        const bool last = end >= raw.size();
        // A closing dot segment names a folder: "/a/b/.." yields "/a/".
        if (is_dotdot) {
            if (!segments.empty()) segments.pop_back();
            trailing = last;
        } else if (is_dot) {
            trailing = last;
        } else {
            segments.push_back(encode(seg, " \"#<>?`{}"));
            trailing = false;
        }
        at = end + 1;
        if (last) break;
    }
    std::string out;
    for (auto& s : segments) out += "/" + s;
    if (trailing || out.empty()) out += "/";
    return out;
}

}  // namespace

Result<Url> parse(std::string_view input) {
    if (input.size() > 0xFFFFFFFFull) return err("URLs more than 4 GB are not supported");
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url u;
    std::size_t i = 0;
    // With no base to resolve against, input without a leading scheme is an error: "host/x" stops
    // at the slash, where a colon is required.
    if (text.empty() || !is_alpha(text[0])) return err("relative URL without a base");
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        u.scheme += lower(text[i++]);
    if (i >= text.size() || text[i] != ':') return err("relative URL without a base");
    ++i;
    u.special = is_special(u.scheme);
    // rest and the views cut from it point into text, which must stay unchanged from here on.
    std::string_view rest = std::string_view(text).substr(i);

    // Fragment and query first: neither can hold the other's marker.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.has_fragment = true;
        u.fragment = encode(rest.substr(hash + 1), " \"<>`");
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.has_query = true;
        u.query = encode(rest.substr(q + 1), u.special ? " \"#<>'" : " \"#<>");
        rest = rest.substr(0, q);
    }

    std::string authority_prefix;
    // The number of slashes is not checked: "http:" followed by none or by three reaches the host
    // just as with two.
    if (u.special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '/' && rest[end] != '\\') ++end;
        std::string_view authority = rest.substr(0, end);
        std::string_view path = rest.substr(end);
        // The last @ separates, as an earlier one belongs to the user info: "a@b@host" gives the
        // username "a%40b".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto colon = userinfo.find(':');
            const std::string_view userinfo_set = " \"#<>?`{}/:;=@[\\]^|";
            u.username = encode(userinfo.substr(0, colon), userinfo_set);
            if (colon != std::string_view::npos) u.password = encode(userinfo.substr(colon + 1), userinfo_set);
        }
        std::string_view host = authority, port;
        // A colon outside brackets starts the port.
        std::size_t colon = std::string_view::npos;
        bool inside = false;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') inside = true;
            if (authority[k] == ']') inside = false;
            if (authority[k] == ':' && !inside) {
                colon = k;
                break;
            }
        }
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (u.scheme == "file" && host.empty()) {
            u.host.clear();
        } else {
            if (host.empty()) return err("empty host");
            QV_TRY_ASSIGN(auto h, parse_host(host, true));
            u.host = std::move(h);
        }
        // A colon with nothing after it counts as no port. Testing the limit after each digit
        // keeps a long run of digits from overflowing.
        if (!port.empty()) {
            std::uint32_t value = 0;
            for (char c : port) {
                if (!is_digit(c)) return err("invalid port number");
                value = value * 10 + (c - '0');
                if (value > 65535) return err("invalid port number");
            }
            // A default port is left unset, so http with port 80 gets the same href as http
            // without one, while https keeps an explicit 80.
            if (default_port(u.scheme) != static_cast<std::uint16_t>(value))
                u.port = static_cast<std::uint16_t>(value);
        }
        u.path = normalise_path(path, true);
        u.href = u.scheme + "://";
        if (!u.username.empty() || !u.password.empty()) {
            u.href += u.username;
            if (!u.password.empty()) u.href += ":" + u.password;
            u.href += "@";
        }
        u.href += u.host;
        if (u.port) u.href += ":" + std::to_string(*u.port);
        u.href += u.path;
    } else {
        // Other schemes are kept as written after the scheme.
        u.path = encode(rest, "");
        u.href = u.scheme + ":" + u.path;
    }
    // The flags decide, not the text, so a lone "?" or "#" at the end is kept.
    if (u.has_query) u.href += "?" + u.query;
    if (u.has_fragment) u.href += "#" + u.fragment;
    return u;
}

}  // namespace qv::url
