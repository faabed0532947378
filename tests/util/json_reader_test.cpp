// The text reader: its fault sentences with positions, and the generic values
// it builds (numbers as written, keys in byte order, later duplicate wins).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::json {
namespace {

struct FaultCase {
    std::string input;
    std::string message;
};

TEST(Reader, FaultsGiveSentenceAndPosition) {
    const FaultCase cases[] = {
        FaultCase{"", "EOF while parsing a value at line 1 column 0"},
        FaultCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        FaultCase{"x", "expected value at line 1 column 1"},
        FaultCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        FaultCase{"\f1", "expected value at line 1 column 1"},
        FaultCase{"1 2", "trailing characters at line 1 column 3"},
        FaultCase{"{}\f", "trailing characters at line 1 column 3"},
        FaultCase{"[1,]", "trailing comma at line 1 column 4"},
        FaultCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        FaultCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FaultCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FaultCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FaultCase{"{1:2}", "key must be a string at line 1 column 2"},
        FaultCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        FaultCase{"[", "EOF while parsing a list at line 1 column 1"},
        FaultCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"{", "EOF while parsing an object at line 1 column 1"},
        FaultCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        FaultCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        FaultCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"tru", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"trux", "expected ident at line 1 column 4"},
        FaultCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"[nulL]", "expected ident at line 1 column 5"},
        FaultCase{"01", "invalid number at line 1 column 2"},
        FaultCase{"1.", "EOF while parsing a value at line 1 column 2"},
        FaultCase{"1.x", "invalid number at line 1 column 3"},
        FaultCase{"1e", "EOF while parsing a value at line 1 column 2"},
        FaultCase{"1ex", "invalid number at line 1 column 3"},
        FaultCase{"-", "EOF while parsing a value at line 1 column 1"},
        FaultCase{"-x", "invalid number at line 1 column 2"},
        FaultCase{"1e400", "number out of range at line 1 column 5"},
        FaultCase{"-1.5e309", "number out of range at line 1 column 8"},
        FaultCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        FaultCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        FaultCase{"\"\\uZZZZ\"", "invalid escape at line 1 column 7"},
        FaultCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        FaultCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        FaultCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        FaultCase{
            std::string("\"a\x01\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        FaultCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"}};
    for (const auto& c : cases) {
        auto r = parse_json(c.input);
        // Leaves the test on an accepted input, so the error below is read from a failed result.
        ASSERT_FALSE(r.ok()) << "accepted: " << c.input;
        EXPECT_EQ(r.error(), c.message) << "input: " << c.input;
    }
}

// Objects count toward the same limit as arrays, so both shapes are tried at 127. A changed limit
// also moves the column in the fault sentences, as it names the bracket that went one level too
// deep.
TEST(Reader, NestsExactly127Levels) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_json(ok).ok());
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse_json(objects).ok());
    std::string deeper = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse_json(deeper).error(), "recursion limit exceeded at line 1 column 128");
    // Very deep input fails fast at the limit, without deep recursion.
    std::string huge(1'000'000, '[');
    // The same column 128 as for the short input shows that reading stopped at the first bracket
    // past the limit, with the other 999,872 not looked at.
    EXPECT_EQ(parse_json(huge).error(), "recursion limit exceeded at line 1 column 128");
}

// The stored kind follows the spelling: digits alone give unsigned, a leading minus signed, and a
// fraction or exponent a float, even when the value is whole, as with 5.0 and 1e3. Integers
// outside the 64-bit ranges fall back to float instead of failing. -0 is a float too, as an
// integer zero would lose its sign.
TEST(Reader, NumbersRememberHowTheyWereWritten) {
    struct Case {
        const char* text;
        Json::value_t type;
    };
    const Case cases[] = {
        {"5", Json::value_t::number_unsigned},
        {"0", Json::value_t::number_unsigned},
        {"-5", Json::value_t::number_integer},
        {"5.0", Json::value_t::number_float},
        {"1e3", Json::value_t::number_float},
        {"1E+3", Json::value_t::number_float},
        {"-0", Json::value_t::number_float},
        {"18446744073709551615", Json::value_t::number_unsigned},
        {"18446744073709551616", Json::value_t::number_float},
        {"-9223372036854775808", Json::value_t::number_integer},
        {"-9223372036854775809", Json::value_t::number_float},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->type(), c.type) << c.text;
    }
    // The kind alone would not show a value rounded on its way through a double, so both 64-bit
    // extremes are compared exactly.
    EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(std::signbit(parse_json("-0")->get<double>()));
    EXPECT_EQ(parse_json("1e3")->get<double>(), 1000.0);
    EXPECT_EQ(parse_json("18446744073709551616")->get<double>(), 18446744073709551616.0);
    // Correctly rounded, including values a naive scaling gets wrong.
    EXPECT_EQ(parse_json("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
    EXPECT_EQ(parse_json("0.1")->get<double>(), 0.1);
    // The smallest positive double must survive, and 1e-400 below it rounds to zero. Underflow is
    // accepted where overflow, as in 1e400, is a fault.
    EXPECT_EQ(parse_json("5e-324")->get<double>(), 5e-324);
    EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
    // With a zero mantissa the value is zero whatever the exponent; judging the range by the
    // exponent alone would refuse this text.
    EXPECT_EQ(parse_json("0e999999999999")->get<double>(), 0.0);
    // Written back as read.
    EXPECT_EQ(write_compact(*parse_json("[5.0,1e3,-0,5,-5]")), "[5.0,1000.0,-0.0,5,-5]");
}

TEST(Reader, ObjectsKeepKeysInByteOrderAndTheLaterDuplicate) {
    // Byte order puts B (0x42) before a (0x61), and the decoded é last since its UTF-8 form starts
    // with 0xC3. The second b replaces the first one's value, giving 4, and the inner object is
    // sorted as well.
    auto r = parse_json(R"({"b":1,"a":{"y":1,"x":2},"B":3,"b":4,"\u00e9":5})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(write_compact(*r), R"({"B":3,"a":{"x":2,"y":1},"b":4,"é":5})");
    // Replacement is whole: the null takes the place of the array and the key stays.
    auto dup = parse_json(R"({"a":[1,2,3],"a":null})");
    EXPECT_EQ(write_compact(*dup), R"({"a":null})");
}

// Arrays gather their elements apart and take them in one step when they
// close; every shape of nesting must come out as the generic parser builds it.
TEST(Reader, NestedArraysComeOutWhole) {
    // In [1,[2,[3,[4]],5],6] the 5 and 6 arrive after inner arrays have closed, so elements
    // credited to the wrong level would show up as a difference from the library's parser.
    const std::string texts[] = {
        "[]",
        "[[]]",
        "[[],[[]],[[[]]]]",
        "[1,[2,[3,[4]],5],6]",
        "[{\"a\":[1,2,{\"b\":[3,[4,5]]}]},[{\"c\":[]}],7]",
        "{\"x\":[[1,2],[3]],\"y\":{\"z\":[[{\"w\":[true,null]}]]}}",
        "[\"s\",[\"t\",{\"u\":\"v\"}],[[\"w\"]],{}]",
    };
    for (const auto& text : texts) {
        auto value = parse_json(text);
        ASSERT_TRUE(value) << text << ": " << value.error();
        EXPECT_EQ(*value, nlohmann::json::parse(text)) << text;
    }
    // A long array in a nested one, so the gathered elements span many blocks.
    std::string long_text = "[[0";
    // Adds 1 to 4999 after the opening 0, making 5000 elements in the inner array before its
    // sibling begins.
    for (int i = 1; i < 5000; ++i) long_text += "," + std::to_string(i);
    long_text += "],[\"end\"]]";
    auto value = parse_json(long_text);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, nlohmann::json::parse(long_text));
}

TEST(Reader, StringsDecodeEscapesAndRepairUtf8) {
    struct Case {
        std::string text;
        std::string value;
    };
    // Escapes become UTF-8, with the pair D83D DE00 joined into one four-byte character. Broken
    // bytes do not fail the read but turn into U+FFFD: the cut-off E2 82 gives one, while ED A0
    // 80, an encoded surrogate, gives three. The literal after FF is split because C++ would
    // otherwise take the b as a further hex digit.
    const Case cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {"\"a\xFF"
         "b\"",
         "a\xEF\xBF\xBD"
         "b"},
        {"\"\xE2\x82\"", "\xEF\xBF\xBD"},
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"" + std::string(100, 'x') + "\"", std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
    }
}

// A vertical tab before the value and a no-break space (C2 A0) after it are both faults.
TEST(Reader, WhiteSpaceIsExactlyFourCharacters) {
    EXPECT_TRUE(parse_json(" \t\r\n[ 1 ,\t2\r\n] \n").ok());
    EXPECT_FALSE(parse_json("\v1").ok());
    EXPECT_FALSE(parse_json("1\xC2\xA0").ok());
}

TEST(Reader, SkipsValuesOfAnyDepthWithTheSameSyntaxRules) {
    // 100,000 levels are far past the 127 that parse_json allows; skip_value does not apply that
    // limit.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    TextReader r(deep);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());

    struct Case {
        const char* text;
        const char* message;
    };
    // Inside a skipped value a trailing comma reads as a missing value or key.
    const Case bad[] = {
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[\"a", "EOF while parsing a string at line 1 column 3"},
        {"-", "invalid number at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
    };
    // Each case needs a fresh reader, because a reader keeps its first fault. The sentences differ
    // from parse_json in places: a lone minus is an invalid number here but end of input there.
    for (const auto& c : bad) {
        TextReader s(c.text);
        EXPECT_FALSE(s.skip_value()) << c.text;
        EXPECT_EQ(s.error(), c.message) << c.text;
    }
    // Out-of-range numbers and lone surrogates are only checked when kept.
    TextReader lenient(R"([1e999,"\uDC00"])");
    EXPECT_TRUE(lenient.skip_value());
}

TEST(Reader, LaterFaultDoesNotReplaceTheFirst) {
    TextReader r("x");
    // Both calls return false, so a caller can record the fault and leave in one statement. Here
    // fail_peek gives column 1 although nothing has been read: it counts the character that comes
    // next.
    EXPECT_FALSE(r.fail_peek(SyntaxError::ExpectedSomeValue));
    EXPECT_FALSE(r.fail(SyntaxError::TrailingCharacters));
    EXPECT_EQ(r.error(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace qv::json
