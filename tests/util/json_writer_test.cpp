// The writers: compact and pretty layout, string escaping with UTF-8 repair,
// shortest floats for both widths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_float.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace qv::json {
namespace {

TEST(Writer, CompactHasNoWhiteSpaceAndKeysInByteOrder) {
    // The input has b before a and z before Z, and the output turns both round. Z is byte 0x5A and
    // z is 0x7A, so capitals sort first. The elements of the array keep their order.
    Json v = Json::parse(R"({"b":[1,-2,2.5,"x",true,null,{}],"a":{"z":[],"Z":0}})");
    EXPECT_EQ(write_compact(v), R"({"a":{"Z":0,"z":[]},"b":[1,-2,2.5,"x",true,null,{}]})");
}

TEST(Writer, PrettyUsesTwoSpacesAndEmptyBrackets) {
    Json v = Json::parse(R"({"a":[],"b":{},"c":[1,{"d":true}],"e":"x"})");
    EXPECT_EQ(write_pretty(v),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": true\n"
              "    }\n"
              "  ],\n"
              "  \"e\": \"x\"\n"
              "}");
    // A root that is empty or a plain scalar gets no line break, before or after it.
    EXPECT_EQ(write_pretty(Json::array()), "[]");
    EXPECT_EQ(write_pretty(Json(5)), "5");
}

// The Writer is driven call by call here, with no Json value behind it. Each member needs its
// key() before its value, and each begin its matching end. The members come out as called, version
// before plugins before list, where a Json object would be written in byte order.
TEST(Writer, StreamsTypedMembersInTheGivenOrder) {
    std::string out;
    Writer w(out, Style::Pretty);
    w.begin_object();
    w.key("version");
    w.unsigned_integer(1);
    w.key("plugins");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.string("a");
    w.f32(0.5f);
    w.end_array();
    w.end_object();
    EXPECT_EQ(
        out,
        "{\n  \"version\": 1,\n  \"plugins\": {},\n  \"list\": [\n    \"a\",\n    0.5\n  ]\n}");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The slash and 0x7F pass through unescaped. The string with NUL is built with length 3, since
    // a plain literal would end at its first byte. 0xC0 can start no sequence and 0xAF is a lone
    // continuation byte, so that pair gives two U+FFFD, while the cut-off E2 82 gives one.
    // Literals are split before a "b" because the hex escape would otherwise take it as a digit.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"\x7f caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // invalid UTF-8: each maximal invalid subpart becomes U+FFFD
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE2\x82"
         "b",
         "\"\xEF\xBF\xBD"
         "b\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(write_compact(Json(c.in)), c.out) << c.in;
    // Keys too.
    Json o = Json::object();
    // The object holds the raw byte; the repair happens when the key is written.
    o["k\xFF"] = 1;
    EXPECT_EQ(write_compact(o), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(Writer, DoubleShortestForm) {
    struct Case {
        double v;
        const char* text;
    };
    // Whole numbers get ".0" so that they still read as floating point. Plain digits run from
    // 0.00001 to below 1e16, and the exponent form takes over outside that range. The widened 1.1f
    // shows the digits of the double it has become, not "1.1".
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {static_cast<double>(1.1f), "1.100000023841858"},
    };
    // Since -0.0 equals 0.0 in a comparison, only the text check proves that the sign is kept.
    for (const auto& c : cases) {
        EXPECT_EQ(write_compact(Json(c.v)), c.text) << c.text;
        // Reads back to the same value.
        EXPECT_EQ(parse_json(c.text)->get<double>(), c.v) << c.text;
    }
    // JSON has no literal for infinity or NaN, so these values do not survive a round trip.
    EXPECT_EQ(write_compact(Json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(write_compact(Json(std::nan(""))), "null");
}

TEST(Writer, FloatShortestFormOfTheFloat) {
    struct Case {
        float v;
        const char* text;
    };
    // A float changes to the exponent form at 1e13, earlier than a double does at 1e16. The
    // smallest subnormal, given as 1.4e-45f, needs one digit to be told from its neighbours, hence
    // "1e-45".
    const Case cases[] = {
        {1.0f, "1.0"},
        {1.1f, "1.1"},
        {0.9f, "0.9"},
        {1.25f, "1.25"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {-0.0f, "-0.0"},
        {1.4e-45f, "1e-45"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_f32(out, c.v);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(narrow_to_f32(parse_json(c.text)->get<double>()), c.v) << c.text;
    }
    std::string out;
    Writer w(out);
    w.f32(std::numeric_limits<float>::infinity());
    EXPECT_EQ(out, "null");
}

TEST(Writer, NarrowingRoundsLikeTheHardware) {
    EXPECT_EQ(narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
    // Halfway between the largest float and 2^128 rounds to even: infinity.
    const double halfway = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    // Floats just below 2^128 are 2^104 apart, so half a step is 2^103. One double below that
    // midpoint still rounds down to the largest float.
    EXPECT_EQ(narrow_to_f32(std::nextafter(halfway, 0.0)), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isinf(narrow_to_f32(halfway)));
    EXPECT_TRUE(std::isinf(narrow_to_f32(3.4028236e38)));
    EXPECT_TRUE(std::isinf(narrow_to_f32(-1e39)));
    EXPECT_EQ(narrow_to_f32(1.1), 1.1f);
}

TEST(Writer, DeepValuesWithoutRecursion) {
    Json root = Json::array();
    Json* cur = &root;
    constexpr int kDepth = 100000;
    for (int i = 0; i < kDepth; ++i) {
        cur->push_back(Json::array());
        // The pointer stays valid because a parent gets no second element once its child has been
        // entered.
        cur = &cur->back();
    }
    std::string text = write_compact(root);
    // The root and its 100000 descendants each add one opening and one closing bracket, 200002
    // bytes in all.
    EXPECT_EQ(text.size(), 2u * (kDepth + 1));
    EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace qv::json
