/*
 * Reads JSON text by moving one cursor forward over it, either into typed variables, into a
 * generic value, or past a value nobody wants. Callers look at the next byte, choose a path by it,
 * and consume it only when it fits, so faults can point at the exact byte. A failing step records
 * its reason and returns false, and the first record stays while the callers unwind. Typed readers
 * go through a container by asking for the next element or key, reading it, and closing the
 * container at the end. Whole values are built or skipped in loops with their own stacks, not by
 * recursion.
 */
#include "util/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/json_utf8.hpp"

namespace qv::json {

// The reader stores -0 as a float, so it is described as floating point `-0.0`, not as an integer.
std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned:
            return found::unsigned_integer(u);
        case Kind::Signed:
            return found::signed_integer(i);
        case Kind::Float:
            break;
    }
    return found::floating(f);
}

// ---------------------------------------------------------------- faults

bool TextReader::set_fault(std::string reason, std::size_t at, bool positioned) {
    // The first fault wins: whatever callers report while they unwind can't replace the real
    // cause. The result is false in both cases, so a failing step can report and return in one
    // statement.
    if (failed_) return false;
    failed_ = true;
    reason_ = std::move(reason);
    fault_at_ = at;
    positioned_ = positioned;
    return false;
}

// For faults where the offending byte is already consumed: the offset then counts that byte, which
// makes the column its 1-based place in the line.
bool TextReader::fail(SyntaxError code) {
    return set_fault(std::string(syntax_error_text(code)), offset(), true);
}

// For faults where the offending byte was only looked at. The extra 1 counts it as if it were
// consumed, and the limit keeps a fault at the end of the text inside it. In `[1 2]` the 2 sits at
// offset 3, so the fault is reported at column 4.
bool TextReader::fail_peek(SyntaxError code) {
    std::size_t size = static_cast<std::size_t>(end_ - begin_);
    return set_fault(std::string(syntax_error_text(code)), std::min(size, offset() + 1), true);
}

// Records a reason without a place; the 0 is only a filler until fix_position() sets the real
// offset.
bool TextReader::fail_message(std::string reason) {
    return set_fault(std::move(reason), 0, false);
}

bool TextReader::fail_here(std::string reason) {
    return set_fault(std::move(reason), offset(), true);
}

// Gives a fault from fail_message() the cursor's present offset. It must run before the cursor
// moves further, and it does nothing for a fault that already has a place.
void TextReader::fix_position() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        fault_at_ = offset();
    }
}

std::size_t TextReader::error_line() const {
    std::size_t start = error_column();
    start = fault_at_ - start;
    return 1 + static_cast<std::size_t>(std::count(begin_, begin_ + start, '\n'));
}

// Counts bytes, not characters, back to the last line break or the start of the text.
std::size_t TextReader::error_column() const {
    const char* p = begin_ + fault_at_;
    const char* line_start = begin_;
    for (const char* q = p; q > begin_; --q) {
        if (q[-1] == '\n') {
            line_start = q;
            break;
        }
    }
    return static_cast<std::size_t>(p - line_start);
}

std::string TextReader::error() const {
    if (!positioned_) return reason_;
    std::string s = reason_;
    s += " at line ";
    s += std::to_string(error_line());
    s += " column ";
    s += std::to_string(error_column());
    return s;
}

// Reads the unwanted scalar so that the message can name it: a 5 where a string belongs gives
// integer `5`. If the scalar is itself malformed, its syntax fault is reported instead. Arrays and
// objects are named by their bracket and left unread. Whitespace must be skipped and the end of
// text handled by the caller.
bool TextReader::fail_invalid_type(std::string_view expected) {
    int c = peek();
    std::string what;
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            what = found::null();
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            what = found::boolean(true);
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            what = found::boolean(false);
            break;
        case '-': {
            const char* start = cur_;
            eat();
            Number n;
            if (!parse_number(false, start, n)) return false;
            what = n.describe();
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number n;
            if (!parse_number(true, cur_, n)) return false;
            what = n.describe();
            break;
        }
        case '"': {
            eat();
            // This overwrites scratch_, so nothing kept there survives a type fault.
            if (!parse_string_body(scratch_)) return false;
            what = found::string(scratch_);
            break;
        }
        case '[':
            what = found::sequence();
            break;
        case '{':
            what = found::map();
            break;
        default:
            return fail_peek(SyntaxError::ExpectedSomeValue);
    }
    return fail_here(invalid_type_message(what, expected));
}

// ---------------------------------------------------------------- structure

bool TextReader::enter() {
    // Runs before the bracket is consumed, so the fault points at it. Reaching 0 is already the
    // failure: a budget of 3 allows two open containers. Each success has to be paired with
    // leave().
    if (--depth_budget_ == 0) return fail_peek(SyntaxError::RecursionLimitExceeded);
    return true;
}

// Answers 1 when an element follows, 0 at the closing bracket, which stays unread for end_seq(),
// and -1 after a fault. The caller starts with first set to true; it is cleared here, and from
// then on a comma is required.
int TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingList), -1;
    if (c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return fail_peek(SyntaxError::ExpectedListCommaOrEnd), -1;
    eat();
    c = peek_ws();
    // A bracket straight after the comma gets its own message here, before the element's reader
    // could call it a missing value.
    if (c == ']') return fail_peek(SyntaxError::TrailingComma), -1;
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingValue), -1;
    return 1;
}

// Same answers as next_element(), and the closing brace is likewise left for end_map(). With 1 the
// cursor stands on the key's opening quote.
int TextReader::next_key(bool& first) {
    int c = peek_ws();
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingObject), -1;
    if (c == '}') return 0;
    if (first) {
        first = false;
        if (c != '"') return fail_peek(SyntaxError::KeyMustBeAString), -1;
        return 1;
    }
    if (c != ',') return fail_peek(SyntaxError::ExpectedObjectCommaOrEnd), -1;
    eat();
    c = peek_ws();
    if (c == '"') return 1;
    if (c == '}') return fail_peek(SyntaxError::TrailingComma), -1;
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingValue), -1;
    return fail_peek(SyntaxError::KeyMustBeAString), -1;
}

// Consumes the opening quote unchecked, so it may only follow a next_key() that answered 1.
bool TextReader::read_key(std::string& key) {
    eat();
    return parse_string_body(key);
}

bool TextReader::colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
    return fail_peek(SyntaxError::ExpectedColon);
}

// Takes the outcome of reading the elements and closes the array. After a failure it adds no fault
// of its own but still moves past a bracket or comma, which shifts the place a later
// fix_position() would record. After success, anything but the bracket means that more elements
// follow than were read.
bool TextReader::end_seq(bool ok) {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return ok;
    }
    if (c == ',') {
        eat();
        int d = peek_ws();
        if (!ok) return false;
        // A comma with another element behind it means the reader of the elements stopped early,
        // so the rest counts as trailing characters.
        return fail_peek(d == ']' ? SyntaxError::TrailingComma : SyntaxError::TrailingCharacters);
    }
    if (!ok) return false;
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingList);
    return fail_peek(SyntaxError::TrailingCharacters);
}

// Works like end_seq(), except that a comma is left unread and reported as trailing at once.
bool TextReader::end_map(bool ok) {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return ok;
    }
    if (!ok) return false;
    if (c == ',') return fail_peek(SyntaxError::TrailingComma);
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
    return fail_peek(SyntaxError::TrailingCharacters);
}

// Only whitespace may follow the value. An earlier fault keeps its result, and the check must come
// after the outermost value has been read.
bool TextReader::finish() {
    if (failed_) return false;
    if (peek_ws() >= 0) return fail_peek(SyntaxError::TrailingCharacters);
    return true;
}

// ---------------------------------------------------------------- scalars

bool TextReader::parse_ident(std::string_view rest) {
    // The caller has consumed the first letter. Each byte is consumed before it is compared, so a
    // mismatch is reported at that byte: `nul` ends too early, `nulx` fails at column 4. What
    // follows the word is not looked at, so in `nullx` the x is left for the next step to refuse.
    for (char expected : rest) {
        if (cur_ == end_) return fail(SyntaxError::EofWhileParsingValue);
        char c = *cur_++;
        if (c != expected) return fail(SyntaxError::ExpectedSomeIdent);
    }
    return true;
}

namespace {

// Takes an int so that the negative end-of-text answer of peek() is simply not a digit.
inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Whether any of the 8 bytes at p ends a plain run of string content: a quote,
// a backslash, a control character or a non-ASCII byte. May answer true for
// a word without such a byte only when a real one precedes the false one.
inline bool word_needs_attention(const char* p) {
    // Tests 8 bytes at once through their top bits. Subtracting 0x20 sets the top bit of a control
    // character: 0x1F becomes 0xFF, while 'a' becomes 0x41. The exclusive or turns a wanted
    // character into 0, and taking 1 away makes that 0xFF. The word itself shows the non-ASCII
    // bytes. memcpy allows an address of any alignment.
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t lt20 = v - ones * 0x20;
    std::uint64_t quote = (v ^ (ones * '"')) - ones;
    std::uint64_t bslash = (v ^ (ones * '\\')) - ones;
    return ((lt20 | quote | bslash | v) & highs) != 0;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool TextReader::parse_string_body(std::string& out) {
    // Starts behind the opening quote and ends behind the closing one. Bytes from start up to the
    // cursor are read but not yet copied; they are appended in one piece when a quote, an escape
    // or an invalid byte ends the run. On failure the output may hold a partial string.
    out.clear();
    const char* start = cur_;
    // The UTF-8 check gets the whole text with an offset, so it can tell a sequence cut off by the
    // end of the text.
    std::string_view all(begin_, static_cast<std::size_t>(end_ - begin_));
    for (;;) {
        const char* p = cur_;
        while (end_ - p >= 8 && !word_needs_attention(p)) p += 8;
        // Finishes byte by byte, either because a word held something special or because fewer
        // than 8 bytes are left, where reading a whole word would pass the end.
        while (p < end_) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p;
        }
        cur_ = p;
        if (p == end_) return fail(SyntaxError::EofWhileParsingString);
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out.append(start, p);
            ++cur_;
            return true;
        }
        if (c == '\\') {
            out.append(start, p);
            ++cur_;
            if (!parse_escape(out)) return false;
            // The escape has written its own result, so the next plain run begins behind it.
            start = cur_;
            continue;
        }
        if (c < 0x20) {
            // Consumed first, because fail() counts only bytes already behind the cursor.
            ++cur_;
            return fail(SyntaxError::ControlCharacterWhileParsingString);
        }
        std::size_t skip = 0;
        std::size_t len = utf8_sequence_length(all, offset(), skip);
        if (len) {
            // A valid sequence stays part of the run; start doesn't move and the bytes are copied
            // with the rest.
            cur_ += len;
            continue;
        }
        // Invalid UTF-8 is not a fault here: the run so far is kept, the bad bytes become one
        // replacement character, and reading goes on after them.
        out.append(start, p);
        out.append(kReplacementChar);
        cur_ += skip;
        start = cur_;
    }
}

// The backslash is already consumed. The escape character is consumed before the choice, so an
// unknown one is reported at its own column.
bool TextReader::parse_escape(std::string& out) {
    if (cur_ == end_) return fail(SyntaxError::EofWhileParsingString);
    char c = *cur_++;
    switch (c) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            return parse_unicode_escape(out);
        default:
            return fail(SyntaxError::InvalidEscape);
    }
}

bool TextReader::decode_hex_escape(std::uint16_t& out) {
    if (end_ - cur_ < 4) {
        cur_ = end_;
        return fail(SyntaxError::EofWhileParsingString);
    }
    int v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(cur_[k]);
        if (h < 0) bad = true;
        // Masking turns the -1 of a bad digit into 15, which keeps the shift on non-negative
        // numbers; the result is then thrown away. All four bytes are consumed before the verdict,
        // so the fault points at the last of them.
        v = (v << 4) | (h & 0xF);
    }
    cur_ += 4;
    if (bad) return fail(SyntaxError::InvalidEscape);
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool TextReader::parse_unicode_escape(std::string& out) {
    std::uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    // A trailing half can't come first. Values outside the surrogate range are complete characters
    // and are written directly below.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return true;
    }
    // A leading surrogate needs its trailing half as the next escape.
    if (cur_ == end_) return fail(SyntaxError::EofWhileParsingString);
    if (*cur_++ != '\\') return fail(SyntaxError::UnexpectedEndOfHexEscape);
    if (cur_ == end_) return fail(SyntaxError::EofWhileParsingString);
    if (*cur_++ != 'u') return fail(SyntaxError::UnexpectedEndOfHexEscape);
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(SyntaxError::LoneLeadingSurrogateInHexEscape);
    char32_t cp =
        ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
    return true;
}

// The cursor stands on the first digit, with a minus sign already consumed, while start points at
// the number's very first byte, sign included, because the float conversion reads the text again
// from there. Integers are gathered on the way; a fraction, an exponent or too many digits turns
// the result into a float.
bool TextReader::parse_number(bool positive, const char* start, Number& out) {
    if (cur_ == end_) return fail(SyntaxError::EofWhileParsingValue);
    char first = *cur_++;
    std::uint64_t significand = 0;
    bool overflow = false;  // more integer digits than u64 holds
    if (first == '0') {
        // JSON allows no leading zeros, so `01` fails at the 1, while `0`, `0.5` and `0e1` go on.
        if (is_digit(peek())) return fail_peek(SyntaxError::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (cur_ < end_ && is_digit(*cur_)) {
            auto d = static_cast<std::uint64_t>(*cur_ - '0');
            if (!overflow) {
                // Tests before multiplying, so the sum can't wrap. The limit divided by 10 is
                // 1844674407370955161 with remainder 5: 18446744073709551615 still fits, and a
                // final 6 instead sets overflow. Later digits are then consumed without being
                // added.
                if (significand > kMax / 10 || (significand == kMax / 10 && d > kMax % 10))
                    overflow = true;
                else
                    significand = significand * 10 + d;
            }
            ++cur_;
        }
    } else {
        return fail(SyntaxError::InvalidNumber);
    }

    // An integer too long for 64 bits is not refused; it is converted as a double, with that
    // type's precision.
    bool is_float = overflow;
    int c = peek();
    if (c == '.') {
        is_float = true;
        ++cur_;
        const char* digits = cur_;
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
        // A point needs at least one digit behind it. `1.` at the end of the text counts as cut
        // off, `1.x` as an invalid number.
        if (cur_ == digits) {
            if (cur_ == end_) return fail_peek(SyntaxError::EofWhileParsingValue);
            return fail_peek(SyntaxError::InvalidNumber);
        }
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        is_float = true;
        ++cur_;
        int s = peek();
        if (s == '+' || s == '-') ++cur_;
        if (cur_ == end_) return fail(SyntaxError::EofWhileParsingValue);
        if (!is_digit(*cur_++)) return fail(SyntaxError::InvalidNumber);
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    }

    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::Unsigned;
            out.u = significand;
            return true;
        }
        // -0 and magnitudes beyond i64 read as floats.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
        if (significand != 0 && significand <= kMinMagnitude) {
            out.kind = Number::Kind::Signed;
            // The lowest value is written out because its magnitude, 2^63, has no positive
            // counterpart in the signed type and could not be negated.
            out.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(significand);
            return true;
        }
        // Integers have no negative zero, so the sign survives only in a float. Larger negative
        // magnitudes fall through to the conversion below.
        if (significand == 0) {
            out.kind = Number::Kind::Float;
            out.f = -0.0;
            return true;
        }
    }

    // The syntax is already checked, so exactly the bytes from start to the cursor are converted.
    // from_chars ignores the locale, so the decimal point is a point everywhere.
    double value = 0;
    auto res = std::from_chars(start, cur_, value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small reads as zero; too large is refused. Tell them apart by
        // the decimal exponent of the first significant digit.
        const char* p = start + (positive ? 0 : 1);
        // Positions count digits only, without the point: point is the number of digits before it,
        // lead the index of the first non-zero digit, or -1 if there is none. For `1e400` they are
        // 1 and 0, so the magnitude is 400 and the number is refused. For `0.001e-400` they are 1
        // and 3, which gives -403, and it reads as zero.
        long long point = 0, lead = -1, pos = 0;
        bool seen_point = false;
        for (; p < cur_ && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                seen_point = true;
                point = pos;
                continue;
            }
            if (lead < 0 && *p != '0') lead = pos;
            ++pos;
        }
        if (!seen_point) point = pos;
        long long exp10 = 0;
        if (p < cur_) {
            ++p;
            bool neg = *p == '-';
            if (*p == '-' || *p == '+') ++p;
            // The cap keeps an endless exponent from overflowing the sum; one step from the cap is
            // still about 10^10.
            for (; p < cur_; ++p)
                exp10 = std::min<long long>(exp10 * 10 + (*p - '0'), 1'000'000'000LL);
            if (neg) exp10 = -exp10;
        }
        long long magnitude = point - lead - 1 + exp10;
        if (lead >= 0 && magnitude > 0) return fail(SyntaxError::NumberOutOfRange);
        value = 0.0;
    } else if (res.ec != std::errc() || std::isinf(value)) {
        return fail(SyntaxError::NumberOutOfRange);
    }
    out.kind = Number::Kind::Float;
    // The sign is set from the flag, which also restores it for a negative number that became zero
    // above.
    out.f = positive ? std::fabs(value) : -std::fabs(value);
    return true;
}

bool TextReader::read_string(std::string& out) {
    int c = peek_ws();
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingValue);
    // The type fault consumes the wrong scalar while naming it, so the cursor has moved on
    // failure.
    if (c != '"') return fail_invalid_type("a string");
    eat();
    return parse_string_body(out);
}

bool TextReader::read_bool(bool& out) {
    int c = peek_ws();
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingValue);
    if (c == 't') {
        eat();
        // Set before the rest of the word is checked, so the output is meaningful only when the
        // call returns true.
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        eat();
        out = false;
        return parse_ident("alse");
    }
    return fail_invalid_type("a boolean");
}

bool TextReader::read_number(Number& out, std::string_view expected) {
    int c = peek_ws();
    if (c < 0) return fail_peek(SyntaxError::EofWhileParsingValue);
    if (c == '-') {
        // Remembers the minus sign's place before consuming it, as parse_number() needs the sign
        // in the text it converts.
        const char* start = cur_;
        eat();
        return parse_number(false, start, out);
    }
    if (is_digit(c)) return parse_number(true, cur_, out);
    return fail_invalid_type(expected);
}

// ---------------------------------------------------------------- values

bool TextReader::read_value(Json& out) {
    // An open container. The elements of an open array gather at the end of
    // `pending` and move into their array in one allocation of the exact
    // size when it closes, instead of growing it step by step. A deque keeps
    // every element where it is while more are added, and grows in blocks
    // small enough to reuse the memory the allocator already holds.
    struct Frame {
        // The place the finished container belongs in. It stays valid while the frame is open:
        // deque elements keep their address when others are added or removed at the end, and an
        // object gets no new member before the current one is complete.
        Json* node;
        bool object;
        std::size_t start;  // an array's first element in pending
    };
    // The depth budget bounds the frames one call can open.
    Frame stack[kDepthBudget];
    int sp = 0;
    std::deque<Json> pending;
    // Points at the slot the next value is written to. Opening a container, a comma or a new key
    // moves it on.
    Json* node = &out;
    std::string key;

    auto insert_member = [&key](Json& object) -> Json* {
        auto& members = object.get_ref<Json::object_t&>();
        // Keys mostly arrive in order, so the end is the hint; a repeated key
        // keeps the later value.
        const std::size_t before = members.size();
        // The key is moved away here, which is fine because parse_string_body() clears it before
        // its next use. An unchanged member count means the key was there already, and its old
        // value is dropped.
        auto it = members.emplace_hint(members.end(), std::move(key), nullptr);
        if (members.size() == before) it->second = nullptr;
        return &it->second;
    };
    // Inside this function the name hides the member function next_element(); this one only adds
    // an empty slot for the coming element.
    auto next_element = [&] { node = &pending.emplace_back(); };
    auto close_array = [&](const Frame& f) {
        // In `[1,[2,3]]` the outer array starts at 0 and the inner one at 2, its own slot being 1.
        // Closing the inner array moves slots 2 and 3 into slot 1, then the outer one takes slots
        // 0 and 1. An array's own slot always lies before its elements, so the erase can't remove
        // it.
        auto first = pending.begin() + static_cast<std::ptrdiff_t>(f.start);
        Json::array_t items(std::make_move_iterator(first), std::make_move_iterator(pending.end()));
        pending.erase(first, pending.end());
        *f.node = Json(std::move(items));
    };

    // Each turn reads one value into the current slot. A container with content continues straight
    // to its first value; scalars and empty containers leave the switch and go to the loop below,
    // which handles commas and closing brackets.
    for (;;) {
        int c = peek_ws();
        switch (c) {
            case -1:
                return fail_peek(SyntaxError::EofWhileParsingValue);
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                *node = nullptr;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                *node = true;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                *node = false;
                break;
            case '"':
                eat();
                if (!parse_string_body(scratch_)) return false;
                *node = scratch_;
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                const char* start = cur_;
                bool positive = c != '-';
                if (!positive) eat();
                Number n;
                if (!parse_number(positive, start, n)) return false;
                if (n.kind == Number::Kind::Unsigned)
                    *node = n.u;
                else if (n.kind == Number::Kind::Signed)
                    *node = n.i;
                else
                    *node = n.f;
                break;
            }
            case '[': {
                if (!enter()) return false;
                eat();
                int d = peek_ws();
                if (d < 0) return fail_peek(SyntaxError::EofWhileParsingList);
                // An empty array is finished on the spot: no frame, no slot, and the depth is
                // given back at once.
                if (d == ']') {
                    eat();
                    leave();
                    *node = Json::array();
                    break;
                }
                // The frame must be stored before the slot is added, because adding it changes
                // both node and the size that marks the array's first element.
                stack[sp++] = {node, false, pending.size()};
                next_element();
                continue;
            }
            case '{': {
                if (!enter()) return false;
                eat();
                *node = Json::object();
                int d = peek_ws();
                if (d < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
                if (d == '}') {
                    eat();
                    leave();
                    break;
                }
                if (d != '"') return fail_peek(SyntaxError::KeyMustBeAString);
                eat();
                if (!parse_string_body(key) || !colon()) return false;
                // Stored while node still means the object itself; the next line turns it to the
                // new member. The start index has no use for objects.
                stack[sp++] = {node, true, 0};
                node = insert_member(*node);
                continue;
            }
            default:
                return fail_peek(SyntaxError::ExpectedSomeValue);
        }

        // A value is complete: go on in the innermost open container.
        for (;;) {
            // The outermost value is complete. Text after it is left alone, for finish() to judge.
            if (sp == 0) return true;
            Frame& f = stack[sp - 1];
            int d = peek_ws();
            if (!f.object) {
                if (d < 0) return fail_peek(SyntaxError::EofWhileParsingList);
                if (d == ']') {
                    eat();
                    leave();
                    // The array has to be built while its frame is still on the stack. Afterwards
                    // it is a finished value of the enclosing container, so the loop goes round
                    // again for that one.
                    close_array(f);
                    --sp;
                    continue;
                }
                if (d != ',') return fail_peek(SyntaxError::ExpectedListCommaOrEnd);
                eat();
                d = peek_ws();
                if (d == ']') return fail_peek(SyntaxError::TrailingComma);
                if (d < 0) return fail_peek(SyntaxError::EofWhileParsingValue);
                next_element();
                break;
            }
            if (d < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
            if (d == '}') {
                eat();
                leave();
                --sp;
                continue;
            }
            if (d != ',') return fail_peek(SyntaxError::ExpectedObjectCommaOrEnd);
            eat();
            d = peek_ws();
            if (d == '}') return fail_peek(SyntaxError::TrailingComma);
            if (d < 0) return fail_peek(SyntaxError::EofWhileParsingValue);
            if (d != '"') return fail_peek(SyntaxError::KeyMustBeAString);
            eat();
            if (!parse_string_body(key) || !colon()) return false;
            // The new member becomes the current slot, and leaving this loop sends the outer one
            // to read its value.
            node = insert_member(*f.node);
            break;
        }
    }
}

// Skipping keeps no value and no depth limit: the open brackets go on a byte
// stack, so any nesting is walked without recursion.
bool TextReader::skip_string_body() {
    for (;;) {
        const char* p = cur_;
        while (end_ - p >= 8 && !word_needs_attention(p)) p += 8;
        // Unlike in parse_string_body(), non-ASCII bytes pass without a UTF-8 check, since nothing
        // is kept.
        while (p < end_) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++p;
        }
        cur_ = p;
        if (p == end_) return fail(SyntaxError::EofWhileParsingString);
        char c = *p;
        if (c == '"') {
            ++cur_;
            return true;
        }
        if (c == '\\') {
            ++cur_;
            if (cur_ == end_) return fail(SyntaxError::EofWhileParsingString);
            char e = *cur_++;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u': {
                    std::uint16_t ignored = 0;
                    if (!decode_hex_escape(ignored)) return false;
                    break;
                }
                default:
                    return fail(SyntaxError::InvalidEscape);
            }
            continue;
        }
        return fail(SyntaxError::ControlCharacterWhileParsingString);
    }
}

// Follows the syntax of parse_number() without computing anything, so no range applies: `1e999` is
// skipped but can't be read. The caller has consumed a minus sign, and a missing digit at the end
// of the text counts as an invalid number here.
bool TextReader::skip_number() {
    int c = cur_ < end_ ? static_cast<unsigned char>(*cur_) : 0;
    if (cur_ < end_) ++cur_;
    if (c == '0') {
        if (is_digit(peek())) return fail_peek(SyntaxError::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    } else {
        return fail(SyntaxError::InvalidNumber);
    }
    c = peek();
    if (c == '.') {
        ++cur_;
        const char* digits = cur_;
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
        if (cur_ == digits) return fail_peek(SyntaxError::InvalidNumber);
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        ++cur_;
        int s = peek();
        if (s == '+' || s == '-') ++cur_;
        int d = cur_ < end_ ? static_cast<unsigned char>(*cur_) : 0;
        if (cur_ < end_) ++cur_;
        if (!is_digit(d)) return fail(SyntaxError::InvalidNumber);
        while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    }
    return true;
}

bool TextReader::skip_value() {
    std::string open;  // the enclosing brackets, innermost last
    for (;;) {
        int c = peek_ws();
        bool opened = false;
        switch (c) {
            case -1:
                return fail_peek(SyntaxError::EofWhileParsingValue);
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!skip_number()) return false;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                if (!skip_number()) return false;
                break;
            case '"':
                eat();
                if (!skip_string_body()) return false;
                break;
            case '[':
            case '{':
                eat();
                open.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                return fail_peek(SyntaxError::ExpectedSomeValue);
        }
        // No bracket is open, so a single scalar was the whole value.
        if (open.empty()) return true;

        // After an opening bracket no comma may come; after a value one may.
        bool accept_comma = !opened;
        // Closes as many brackets as follow one another. It ends on a comma, or right after an
        // opening bracket when the first element is to be read.
        for (;;) {
            char frame = open.back();
            int d = peek_ws();
            if (d < 0)
                return fail_peek(frame == '[' ? SyntaxError::EofWhileParsingList
                                              : SyntaxError::EofWhileParsingObject);
            // A bracket straight after this comma is not singled out as a trailing comma: `[1,]`
            // fails at the top of the loop with a missing value, `{"a":1,}` below with a key that
            // must be a string.
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat();
                open.pop_back();
                if (open.empty()) return true;
                accept_comma = true;
                continue;
            }
            if (accept_comma)
                return fail_peek(frame == '[' ? SyntaxError::ExpectedListCommaOrEnd
                                              : SyntaxError::ExpectedObjectCommaOrEnd);
            break;
        }
        // Inside an object the key and its colon are passed here, so the top of the loop only ever
        // meets values.
        if (open.back() == '{') {
            int d = peek_ws();
            if (d < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
            if (d != '"') return fail_peek(SyntaxError::KeyMustBeAString);
            eat();
            if (!skip_string_body()) return false;
            d = peek_ws();
            if (d < 0) return fail_peek(SyntaxError::EofWhileParsingObject);
            if (d != ':') return fail_peek(SyntaxError::ExpectedColon);
            eat();
        }
    }
}

// ---------------------------------------------------------------- entry

std::string parse_json_into(std::string_view text, Json& out) {
    // Returns an empty string for success and the fault's text otherwise. finish() runs only after
    // a complete value, so text behind it is a fault as well.
    TextReader r(text);
    if (!r.read_value(out) || !r.finish()) {
        // A failed read can leave a half-built object behind, so the output is set to null and the
        // caller never sees part of a document.
        out = nullptr;
        return r.error();
    }
    return {};
}

Result<Json> parse_json(std::string_view text) {
    Json v;
    std::string e = parse_json_into(text, v);
    // Relies on a fault's text never being empty, since emptiness is what marks success.
    if (!e.empty()) return err(std::move(e));
    return v;
}

}  // namespace qv::json
