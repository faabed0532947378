// The Unicode rules the modules share: full lower case in the root locale,
// the White_Space trim and the letter-or-digit class.
#include <gtest/gtest.h>

#include <string>

#include "util/unicode.hpp"

namespace qv::unicode {
namespace {

TEST(UnicodeLower, FullMappingOfTheRootLocale) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"README.md", "readme.md"},
        {"\xC3\x84rger.txt", "\xC3\xA4rger.txt"},  // Ärger
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},   // İ: i + combining dot, no Turkish rule
        {"I", "i"},                                // not the dotless ı of Turkish
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας, a final sigma
        {"STRASSE \xE1\xBA\x9E", "strasse \xC3\x9F"},  // ẞ lowers to ß; no folding to "ss"
        {"", ""},
        {"a\xFF"
         "B",
         "a\xEF\xBF\xBD"
         "b"},  // an invalid byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, WhiteSpacePropertyAtBothEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Reports \t\n", "Reports"},
        {"\xE3\x80\x80"
         "a b"
         "\xC2\xA0",
         "a b"},                              // ideographic space, no-break space
        {"\xC2\x85x\xE2\x80\xA8", "x"},       // NEL, line separator
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // zero-width space is not White_Space
        {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // nor is a byte-order mark
        {" \xFF ", "\xFF"},                   // an invalid byte is kept
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeClasses, LettersAndDigitsOfAnyScript) {
    for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u4E2D', U'\u0663', U'\u216B', U'\u00BD'})
        EXPECT_TRUE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'-', U'_', U'.', U' ', U'/', U'\\', U'(', U'\U0001F600', U'\u00A0'})
        EXPECT_FALSE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
    EXPECT_TRUE(is_white_space(U'\u205F'));
    EXPECT_FALSE(is_white_space(U'\u200B'));
}

TEST(UnicodeCodePoints, InvalidBytesAreSkippedWhole) {
    const std::string s = "a\xC3\xA9\xE2\x82z";
    size_t i = 0;
    EXPECT_EQ(next_code_point(s, i), U'a');
    EXPECT_EQ(next_code_point(s, i), U'\u00E9');
    EXPECT_EQ(next_code_point(s, i), kNotACodePoint);
    EXPECT_EQ(i, 5u) << "the truncated sequence is one invalid part";
    EXPECT_EQ(next_code_point(s, i), U'z');
}

}  // namespace
}  // namespace qv::unicode
