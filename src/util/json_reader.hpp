#pragma once
// The strict JSON text reader. It reads one value at a time from UTF-8 text,
// keeps its byte position and reports the first fault as a sentence followed
// by " at line L column C" ("EOF while parsing a value at line 1 column 0").
//
// Rules, one reader for the whole core:
// - white space is exactly space, tab, line feed and carriage return; a
//   byte-order mark is no white space;
// - arrays and objects nest at most 127 levels (a 128th fails with
//   "recursion limit exceeded"), except inside values that are skipped;
// - a number without fraction or exponent is an integer (kept exactly up to
//   u64 and down to i64), anything else a floating-point number: 5.0 and 1e3
//   stay floats, and -0 is the float -0.0;
// - invalid UTF-8 inside strings reads as U+FFFD.
//
// Lines count line feeds from 1; the column is the byte offset within the
// line. Typed readers (json_decode.hpp, json_record.hpp) drive this class;
// `parse_json` reads a whole text as one generic value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_error.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::json {

// A number as written: an integer that fits u64, a negative integer that
// fits i64, or a float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const;  // "integer `5`", "floating point `5.0`"
};

class TextReader {
  public:
    // Nesting levels available to one text: a value may open 127.
    static constexpr int kDepthBudget = 128;

    explicit TextReader(std::string_view text) noexcept
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    // ---- outcome
    bool failed() const { return failed_; }
    // The fault with its position; the bare reason when it has none.
    std::string error() const;
    const std::string& reason() const { return reason_; }
    bool has_position() const { return positioned_; }
    std::size_t error_line() const;
    std::size_t error_column() const;
    std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

    // ---- bytes
    int peek() const { return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1; }
    // Skips white space; the next byte, or -1 at the end.
    int peek_ws() {
        while (cur_ < end_) {
            char c = *cur_;
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
                ++cur_;
            else
                return static_cast<unsigned char>(c);
        }
        return -1;
    }
    void eat() { ++cur_; }

    // ---- faults; each returns false. The first fault stays.
    bool fail(SyntaxError code);       // at the current offset
    bool fail_peek(SyntaxError code);  // at the byte after the current one
    // A fault without position yet; the nearest enclosing value reader gives
    // it the position at which it stops (fix_position).
    bool fail_message(std::string reason);
    // A fault positioned at the current offset.
    bool fail_here(std::string reason);
    void fix_position();
    // The value that stands here is of the wrong kind: reads it far enough to
    // name it ("invalid type: null, expected a string"); a byte that starts
    // no value gives "expected value".
    bool fail_invalid_type(std::string_view expected);

    // ---- structure, for typed readers
    bool enter();  // one nesting level more; false past the limit
    void leave() { ++depth_budget_; }
    // Inside an array: 1 when an element follows (its separator consumed),
    // 0 when `]` is next, -1 on a fault.
    int next_element(bool& first);
    // Inside an object: 1 when a key string follows (at its quote), 0 when
    // `}` is next, -1 on a fault.
    int next_key(bool& first);
    bool read_key(std::string& key);  // at the opening quote
    bool colon();
    // Consume the closing bracket or brace. Given ok == false (the contents
    // failed), only moves over what the happy path would and keeps the fault,
    // so a fault without position lands where reading stopped.
    bool end_seq(bool ok);
    bool end_map(bool ok);
    // Only white space may follow.
    bool finish();

    // ---- values
    bool read_string(std::string& out);  // expecting "a string"
    bool read_bool(bool& out);           // expecting "a boolean"
    bool read_number(Number& out, std::string_view expected);
    bool read_value(Json& out);  // any value
    bool skip_value();           // any value, any depth, dropped
    // After the opening quote.
    bool parse_string_body(std::string& out);
    // After the first letter of true/false/null.
    bool parse_ident(std::string_view rest);
    // After an optional '-'.
    bool parse_number(bool positive, const char* start, Number& out);

  private:
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool decode_hex_escape(std::uint16_t& out);
    bool skip_string_body();
    bool skip_number();
    bool set_fault(std::string reason, std::size_t at, bool positioned);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int depth_budget_ = kDepthBudget;
    bool failed_ = false;
    bool positioned_ = false;
    std::size_t fault_at_ = 0;
    std::string reason_;
    std::string scratch_;
};

// One whole text as one generic value: objects keep their members in byte
// order of the keys, a repeated key keeps the later member.
Result<Json> parse_json(std::string_view text);
// The same, into `out`; the error text on failure, empty on success.
std::string parse_json_into(std::string_view text, Json& out);

}  // namespace qv::json
