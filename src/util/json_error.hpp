#pragma once
// The words of the JSON layer's failures. Syntax faults have fixed texts; the
// record and type faults name what was found the way the page and the logs
// know them: "invalid type: integer `5`, expected a string".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

enum class SyntaxError {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

std::string_view syntax_error_text(SyntaxError code);

// What was found, in the words of the messages below.
namespace found {
std::string null();
std::string boolean(bool b);
std::string unsigned_integer(std::uint64_t u);
std::string signed_integer(std::int64_t i);
std::string floating(double d);
std::string string(std::string_view s);  // string "text", escaped as a debug print
std::string sequence();
std::string map();
}  // namespace found

std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t len, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, const std::string_view* names,
                                  std::size_t count);
std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    std::size_t count);

// "struct Foo with 3 elements" / "struct Foo with 1 element".
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace qv::json
