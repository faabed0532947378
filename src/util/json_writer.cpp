/*
 * Turns JSON values into text appended to a caller's string. Each open container has a Level whose
 * count decides commas and whose depth decides indentation. Scalars and container openings pass
 * through before_value, which separates array elements, while key does that job for object
 * members. The generic value() walk drives these same calls, so both routes give the same layout.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json_float.hpp"
#include "util/json_utf8.hpp"

namespace qv::json {

namespace {

// 0: written as is; 'u': \u00xx; else the letter after the backslash.
constexpr char escape_of(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return c < 0x20 ? 'u' : 0;
    }
}

struct EscapeTable {
    char v[256];
    // Built at compile time, so the string loop needs one lookup per ASCII byte instead of a
    // switch.
    constexpr EscapeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = escape_of(static_cast<unsigned char>(i));
    }
};
constexpr EscapeTable kEscape;

}  // namespace

// Bytes that need no change gather in a run, which is flushed only before an escape or a
// replacement and once at the end. For a"b the run a is copied, then \" is written, and a new run
// starts at b.
void append_string_literal(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            char e = kEscape.v[c];
            if (!e) {
                ++p;
                continue;
            }
            out.append(run, p);
            out.push_back('\\');
            if (e == 'u') {
                static constexpr char kHex[] = "0123456789abcdef";
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(e);
            }
            ++p;
            run = p;
            continue;
        }
        std::size_t skip = 0;
        std::size_t len = utf8_sequence_length(s, static_cast<std::size_t>(p - s.data()), skip);
        if (len) {
            p += len;
            continue;
        }
        out.append(run, p);
        out.append(kReplacementChar);
        // Advances past the whole invalid part, so it yields one replacement character however
        // many bytes it spans.
        p += skip;
        run = p;
    }
    out.append(run, p);
    out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// Must run exactly once for each value, before its first character. A value at the root has no
// level and gets no separator.
void Writer::before_value() {
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.object) return;  // key() wrote the separator
    // The count is raised after the test, so the first element gets no comma and each later one
    // does.
    if (l.count++) out_.push_back(',');
    if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    levels_.push_back({true, 0});
}

// The count is read before the level is popped, and the indent is taken after it, so the closing
// brace lines up with the line that opened the object. An empty object stays {} in both styles.
void Writer::end_object() {
    bool any = levels_.back().count != 0;
    levels_.pop_back();
    if (any && style_ == Style::Pretty) newline_indent(levels_.size());
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    levels_.push_back({false, 0});
}

void Writer::end_array() {
    bool any = levels_.back().count != 0;
    levels_.pop_back();
    if (any && style_ == Style::Pretty) newline_indent(levels_.size());
    out_.push_back(']');
}

// Needs an open object, since it reads the innermost level unconditionally. It counts the member
// here because before_value returns early inside objects.
void Writer::key(std::string_view k) {
    Level& l = levels_.back();
    if (l.count++) out_.push_back(',');
    if (style_ == Style::Pretty) newline_indent(levels_.size());
    append_string_literal(out_, k);
    if (style_ == Style::Pretty)
        out_.append(": ");
    else
        out_.push_back(':');
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void Writer::unsigned_integer(std::uint64_t u) {
    before_value();
    // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
    // the conversion cannot run out of room. No terminator is written; r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t i) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void Writer::f64(double d) {
    // Tested before before_value, because null() calls that itself; the other order would write
    // two separators inside an array.
    if (!std::isfinite(d)) return null();
    before_value();
    append_f64(out_, d);
}

void Writer::f32(float f) {
    if (!std::isfinite(f)) return null();
    before_value();
    append_f32(out_, f);
}

void Writer::string(std::string_view s) {
    before_value();
    append_string_literal(out_, s);
}

// Walks the tree with an explicit stack, so nesting depth costs heap memory rather than call
// stack. Each frame remembers the next child of an open container. For {"a":[1]} the object frame
// yields key a and its array, the array frame yields 1, then both run out, are closed and popped,
// and the empty stack ends the loop.
void Writer::value(const Json& root) {
    struct Frame {
        bool object;
        Json::object_t::const_iterator member, members_end;
        const Json* item;
        const Json* items_end;
    };
    // Frames keep iterators and pointers into root, which must stay unchanged during the walk.
    std::vector<Frame> stack;
    const Json* v = &root;
    for (;;) {
        switch (v->type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                null();
                break;
            case Json::value_t::boolean:
                boolean(v->get<bool>());
                break;
            case Json::value_t::number_unsigned:
                unsigned_integer(v->get<std::uint64_t>());
                break;
            case Json::value_t::number_integer:
                signed_integer(v->get<std::int64_t>());
                break;
            case Json::value_t::number_float:
                f64(v->get<double>());
                break;
            case Json::value_t::string:
                string(v->get_ref<const std::string&>());
                break;
            // JSON text has no binary type, so the bytes are written as an array of numbers: bytes
            // 1 and 255 give [1,255] in compact style.
            case Json::value_t::binary: {
                begin_array();
                for (auto b : v->get_binary()) unsigned_integer(b);
                end_array();
                break;
            }
            case Json::value_t::object: {
                const auto& members = v->get_ref<const Json::object_t&>();
                begin_object();
                stack.push_back({true, members.begin(), members.end(), nullptr, nullptr});
                break;
            }
            case Json::value_t::array: {
                const auto& items = v->get_ref<const Json::array_t&>();
                begin_array();
                const Json* first = items.data();
                stack.push_back({false, {}, {}, first, first + items.size()});
                break;
            }
        }
        // Next value to write, closing finished containers on the way.
        v = nullptr;
        // Finished containers are closed until one still has a child; several may close in a row,
        // as at the end of [[1]].
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.object) {
                if (f.member != f.members_end) {
                    key(f.member->first);
                    v = &f.member->second;
                    // Advancing before the child is written means the frame already points at the
                    // following member when the walk returns to it.
                    ++f.member;
                    break;
                }
                end_object();
            } else {
                if (f.item != f.items_end) {
                    v = f.item++;
                    break;
                }
                end_array();
            }
            stack.pop_back();
        }
        // Nothing is left open, which is also how a scalar root ends after one pass.
        if (!v) return;
    }
}

std::string write_json(const Json& v, Style style) {
    std::string out;
    Writer w(out, style);
    w.value(v);
    return out;
}

std::string write_compact(const Json& v) {
    return write_json(v, Style::Compact);
}
std::string write_pretty(const Json& v) {
    return write_json(v, Style::Pretty);
}

}  // namespace qv::json
