// The one base64 helper: both alphabets, the three padding rules, and the
// SHA-256 digest beside it.
#include <gtest/gtest.h>

#include <optional>

#include "backend/helpers.hpp"
#include "util/base64.hpp"

namespace qv::util {
namespace {

TEST(Base64, EncodesBothAlphabetsWithOrWithoutPadding) {
    // The explicit length fixes the input at four bytes. The first three split into the 6-bit
    // values 62, 63, 62, 63, the two on which the alphabets differ, and the lone 0x01 left over
    // becomes AQ plus two padding signs.
    const std::string bytes("\xfb\xff\xbf\x01", 4);
    EXPECT_EQ(base64_encode(bytes), "+/+/AQ==");
    EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe, false), "-_-_AQ");
    EXPECT_EQ(base64_encode("", Base64Alphabet::UrlSafe, false), "");
    // Ten full groups of three bytes give 40 characters and the two bytes left over give three
    // more.
    EXPECT_EQ(base64_encode(std::string(32, '\0'), Base64Alphabet::UrlSafe, false).size(), 43u);
}

TEST(Base64, DecodesStrictly) {
    using A = Base64Alphabet;
    using P = Base64Padding;
    struct Case {
        std::string text;
        A alphabet;
        P padding;
        std::optional<std::string> bytes;
    };
    // Optional takes full padding or none, so Zg=, which needs two signs, fails with one. In Zm9=
    // the last character is 61, binary 111101, whose low two bits fall outside the two decoded
    // bytes and must be zero.
    const std::vector<Case> cases = {
        {"Zm8=", A::Standard, P::Required, "fo"},
        {"Zm8", A::Standard, P::Required, std::nullopt},
        {"Zm8", A::Standard, P::Optional, "fo"},
        {"Zm8=", A::Standard, P::Optional, "fo"},
        {"Zm8=", A::UrlSafe, P::Forbidden, std::nullopt},
        {"-_-_", A::UrlSafe, P::Forbidden, "\xfb\xff\xbf"},
        {"-_-_", A::Standard, P::Optional, std::nullopt},
        {"+/+/", A::UrlSafe, P::Optional, std::nullopt},
        {"Zm9=", A::Standard, P::Required, std::nullopt},  // unused bits set
        {"Z", A::UrlSafe, P::Forbidden, std::nullopt},
        {"Zm8==", A::Standard, P::Optional, std::nullopt},
        {"Zg=", A::Standard, P::Optional, std::nullopt},
        {"Zm 8", A::Standard, P::Optional, std::nullopt},
        {"", A::Standard, P::Required, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.bytes) << c.text;
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(backend::hex_encode(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::util
