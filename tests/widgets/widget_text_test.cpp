/*
 * Checks the text helpers behind the widgets: trimming, counting and cutting text, reading decimal
 * counts, building user agents and writing a follower result as JSON. The helpers treat text as
 * UTF-8 and work on whole code points, so byte lengths do not matter to limits or cuts.
 */
#include <gtest/gtest.h>

#include "tools/support/fake_widget_peer.hpp"
#include "widgets/widget_text.hpp"

namespace qv::widgets {
namespace {

TEST(WidgetText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_text(" \t\n\xc2\xa0\xe3\x80\x80 hi there\xe2\x80\xa8 \r"), "hi there");
    // A zero-width space is no White_Space.
    EXPECT_EQ(trim_text("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
    // U+0085 takes two bytes, so trimming has to decode the text rather than test single bytes.
    EXPECT_EQ(trim_text(" \xc2\x85 "), "");
}

TEST(WidgetText, CountsAndCutsByScalarValues) {
    const std::string four = "\xf0\x9f\x98\x80";  // one scalar, four bytes
    std::string s;
    for (int i = 0; i < 3; ++i) s += four;
    // Twelve bytes, but three scalar values.
    EXPECT_EQ(scalar_count(s), 3u);
    EXPECT_EQ(first_scalars(s, 2), four + four);
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(first_scalars(s, 9), s);
    // The literal is split because "\xa9c" would be read as one longer hex escape.
    EXPECT_EQ(first_scalars("ab\xc3\xa9"
                            "c",
                            3),
              "ab\xc3\xa9");
    EXPECT_EQ(first_scalars("", 5), "");
}

// Leading zeros do not count towards overflow: the 24-digit form of UINT64_MAX still parses, while
// the value one higher gives nullopt instead of wrapping.
TEST(WidgetText, ReadsDecimalU64Strictly) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {"0", 0},
        {"1234", 1234},
        {"0001234", 1234},
        {"18446744073709551615", UINT64_MAX},
        {"000018446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1 ", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.in), c.out) << c.in;
}

TEST(WidgetText, UserAgentsCarryTheProductSite) {
    testing::EnvOverride env;
    env.set("DRAVIK_PRODUCT_SITE", "https://quorvel.test");
    EXPECT_EQ(product_user_agent(), "Quorvel (https://quorvel.test, 1.0)");
    EXPECT_EQ(product_channels_user_agent(), "Quorvel-Zera (https://quorvel.test, 1.0)");
}

TEST(WidgetText, FollowerCountResultKeepsItsMemberOrder) {
    FollowerCountResult r{42, "ssr-followers_count", std::nullopt};
    // An empty subscribers is left out, not written as null.
    EXPECT_EQ(qv::json::to_json_text(r), R"({"followers":42,"source":"ssr-followers_count"})");
    r.subscribers = 7;
    EXPECT_EQ(qv::json::to_json_text(r),
              R"({"followers":42,"source":"ssr-followers_count","subscribers":7})");
}

}  // namespace
}  // namespace qv::widgets
