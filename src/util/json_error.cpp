/*
 * Builds the texts of JSON failures from three layers: fixed phrases for syntax faults, short
 * descriptions of the value that was met, and message functions that join such a description with
 * what was expected. A caller first describes the value through the found functions and then
 * passes that text on, so the message functions know nothing of JSON values. Positions are not
 * part of these texts. Text taken from the input is made printable only in the string description;
 * keys and variant names go in as given.
 */
#include "util/json_error.hpp"

#include <charconv>

#include "util/json_float.hpp"
#include "util/json_utf8.hpp"

namespace qv::json {

// The views point at string literals, so they stay valid for the whole run and need no copy.
std::string_view syntax_error_text(SyntaxError code) {
    switch (code) {
        case SyntaxError::EofWhileParsingList:
            return "EOF while parsing a list";
        case SyntaxError::EofWhileParsingObject:
            return "EOF while parsing an object";
        case SyntaxError::EofWhileParsingString:
            return "EOF while parsing a string";
        case SyntaxError::EofWhileParsingValue:
            return "EOF while parsing a value";
        case SyntaxError::ExpectedColon:
            return "expected `:`";
        case SyntaxError::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case SyntaxError::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case SyntaxError::ExpectedSomeIdent:
            return "expected ident";
        case SyntaxError::ExpectedSomeValue:
            return "expected value";
        case SyntaxError::InvalidEscape:
            return "invalid escape";
        case SyntaxError::InvalidNumber:
            return "invalid number";
        case SyntaxError::NumberOutOfRange:
            return "number out of range";
        case SyntaxError::InvalidUnicodeCodePoint:
            return "invalid unicode code point";
        case SyntaxError::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case SyntaxError::KeyMustBeAString:
            return "key must be a string";
        case SyntaxError::LoneLeadingSurrogateInHexEscape:
            return "lone leading surrogate in hex escape";
        case SyntaxError::TrailingComma:
            return "trailing comma";
        case SyntaxError::TrailingCharacters:
            return "trailing characters";
        case SyntaxError::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case SyntaxError::RecursionLimitExceeded:
            return "recursion limit exceeded";
    }
    // Every enumerator returns above, so this serves only a number cast to the enum from outside
    // its list. Leaving out a default label lets compilers warn when a new enumerator has no text.
    return "invalid JSON";
}

namespace {

template <class I>
std::string decimal(I v) {
    // The longest 64-bit results, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so the conversion can't run out of room. to_chars writes no terminator, hence
    // the string is built from the end pointer.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Characters a debug print shows escaped although they are not ASCII
// controls: other controls, format characters, separators and the marks
// that attach to the character before them.
bool shown_escaped(char32_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    if (c >= 0x80 && c <= 0x9F) return true;
    if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
    if (c >= 0x300 && c <= 0x36F) return true;
    if (c >= 0x483 && c <= 0x489) return true;
    if (c >= 0x591 && c <= 0x5BD) return true;
    if (c >= 0x1AB0 && c <= 0x1AFF) return true;
    if (c >= 0x1DC0 && c <= 0x1DFF) return true;
    if (c >= 0x200B && c <= 0x200F) return true;
    if (c >= 0x2028 && c <= 0x202E) return true;
    if (c >= 0x2060 && c <= 0x206F) return true;
    if (c >= 0x20D0 && c <= 0x20FF) return true;
    if (c >= 0xFE00 && c <= 0xFE0F) return true;
    if (c >= 0xFE20 && c <= 0xFE2F) return true;
    if (c >= 0xFFF0 && c <= 0xFFFB) return true;
    if (c == 0xFFFE || c == 0xFFFF) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    if (c >= 0xE0000 && c <= 0xE0FFF) return true;
    if (c >= 0xF0000) return true;
    return false;
}

void append_debug_escaped(std::string& out, char32_t c) {
    switch (c) {
        case 0:
            out += "\\0";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '"':
            out += "\\\"";
            return;
        default:
            break;
    }
    if (shown_escaped(c)) {
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
        out += "\\u{";
        out.append(buf, r.ptr);
        out += '}';
        return;
    }
    append_utf8(out, c);
}

// Names the allowed choices in backquotes: one gives `a`, two give `a` or `b`, three give one of
// `a`, `b`, `c`. A count of 0 would leave a bare "one of ", so callers deal with it beforehand.
std::string one_of(const std::string_view* names, std::size_t count) {
    std::string s;
    if (count == 1) {
        s = "`" + std::string(names[0]) + "`";
    } else if (count == 2) {
        s = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        s = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) s += ", ";
            s += "`";
            s += names[i];
            s += "`";
        }
    }
    return s;
}

}  // namespace

namespace found {
std::string null() {
    return "null";
}
std::string boolean(bool b) {
    return b ? "boolean `true`" : "boolean `false`";
}
std::string unsigned_integer(std::uint64_t u) {
    return "integer `" + decimal(u) + "`";
}
std::string signed_integer(std::int64_t i) {
    return "integer `" + decimal(i) + "`";
}
// format_f64 keeps a fraction on whole numbers, so 5.0 reads as floating point `5.0` and can't be
// confused with integer `5`.
std::string floating(double d) {
    return "floating point `" + format_f64(d) + "`";
}
std::string sequence() {
    return "sequence";
}
std::string map() {
    return "map";
}

// Walks the bytes one character at a time: ASCII goes straight to the escaper, a valid longer
// sequence is decoded first, and invalid bytes turn into the replacement character, so the message
// is valid UTF-8 whatever the input held.
std::string string(std::string_view s) {
    std::string out = "string \"";
    // The opening word with its quote takes 8 bytes and the closing quote 1, so text without
    // escapes or replacements fits in one allocation.
    out.reserve(s.size() + 10);
    std::size_t i = 0, n = s.size(), skip = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            append_debug_escaped(out, b);
            ++i;
            continue;
        }
        // A length of 0 means the bytes here are no valid sequence; skip then tells how many of
        // them the single replacement character stands for.
        std::size_t len = utf8_sequence_length(s, i, skip);
        if (len == 0) {
            out += kReplacementChar;
            i += skip;
            continue;
        }
        append_debug_escaped(
            out, utf8_decode(reinterpret_cast<const unsigned char*>(s.data() + i), len));
        i += len;
    }
    out += '"';
    return out;
}
}  // namespace found

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}

std::string invalid_length_message(std::size_t len, std::string_view expected) {
    std::string s = "invalid length " + decimal(len) + ", expected ";
    s += expected;
    return s;
}

std::string missing_field_message(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_message(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field_message(std::string_view key, const std::string_view* names,
                                  std::size_t count) {
    // An empty list gets its own sentence, because one_of() needs at least one name. The same
    // holds for variants below.
    if (count == 0) return "unknown field `" + std::string(key) + "`, there are no fields";
    return "unknown field `" + std::string(key) + "`, expected " + one_of(names, count);
}

std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    std::size_t count) {
    if (count == 0) return "unknown variant `" + std::string(variant) + "`, there are no variants";
    return "unknown variant `" + std::string(variant) + "`, expected " + one_of(names, count);
}

// Only a count of exactly 1 takes the singular, so 0 gives "with 0 elements".
std::string struct_with_elements(std::string_view name, std::size_t count) {
    std::string s = "struct ";
    s += name;
    s += " with " + decimal(count) + (count == 1 ? " element" : " elements");
    return s;
}

}  // namespace qv::json
