#pragma once
// JSON text out. Two styles: compact (no white space at all) and pretty (two
// spaces per level, ": " after a key, `{}` and `[]` for empty containers,
// line feeds, no final line feed). Strings escape only the quotation mark,
// the backslash and control characters (\b \t \n \f \r, else \u00xx in
// lower-case hex); everything else is written as UTF-8, with invalid bytes
// replaced by U+FFFD. Floats take the shortest form that reads back to the
// same value; a non-finite float is written as null.
//
// Generic values list object members in their key order (byte order);
// typed records drive a Writer member by member in declaration order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_value.hpp"

namespace qv::json {

enum class Style { Compact, Pretty };

class Writer {
  public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);  // inside an object, before each value

    void null();
    void boolean(bool b);
    void unsigned_integer(std::uint64_t u);
    void signed_integer(std::int64_t i);
    void f64(double d);
    void f32(float f);
    void string(std::string_view s);
    void value(const Json& v);  // any depth, without recursion

  private:
    struct Level {
        bool object;
        std::size_t count;
    };
    void before_value();
    void newline_indent(std::size_t depth);

    std::string& out_;
    Style style_;
    std::vector<Level> levels_;
};

// Appends `s` as a JSON string literal.
void append_string_literal(std::string& out, std::string_view s);

std::string write_compact(const Json& v);
std::string write_pretty(const Json& v);
std::string write_json(const Json& v, Style style);

}  // namespace qv::json
