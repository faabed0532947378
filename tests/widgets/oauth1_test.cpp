/*
 * Checks OAuth 1.0a request signing step by step: percent encoding, parameter sorting, base
 * string, signing key and HMAC-SHA1, then the finished Authorization header. The header depends on
 * the credentials, request, nonce and timestamp passed to sign, so fixed inputs can be compared
 * with fixed text. The last tests cover where live values come from: since_epoch turns a clock
 * reading into nanoseconds, and nonce and timestamp format that number.
 */
#include <gtest/gtest.h>

#include <regex>

#include "widgets/oauth1.hpp"

namespace qv::widgets::oauth1 {
namespace {

// Encoding works on bytes, not characters: the two UTF-8 bytes of U+00E9 become %C3%A9, with
// upper-case hex. A space must become %20, never "+", or the signature differs from the one the
// server computes. The NUL case passes a length because a plain literal would end at the NUL.
TEST(OAuth1, PercentEncodingKeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"+/=&%", "%2B%2F%3D%26%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
        {std::string("\0\x7f", 2), "%00%7F"},
        {"*!'()", "%2A%21%27%28%29"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// RFC 5849 section 1.2: the signed GET of the photo example.
TEST(OAuth1, SignsTheRfcPhotoRequest) {
    // Fields in order: consumer key, consumer secret, token, token secret. The two secrets feed
    // the signature and do not appear in the header.
    Credentials creds{"dpx95u4j0o4d8s18", "kd24iq12o263ja94", "nnpp935s01sl7vtp",
                      "pfkkdhi9sl3r4s00"};
    const std::string header = sign("GET", "http://photos.example.net/photos",
                                    {{"file", "vacation.jpg"}, {"size", "original"}}, creds,
                                    "kllo9940pd9333jh", "1191242096");
    // The file and size parameters are signed but not listed here. The signature is base64 and
    // then percent-encoded, so its "+", "/" and "=" show as %2B, %2F and %3D.
    EXPECT_EQ(header,
              "OAuth oauth_consumer_key=\"dpx95u4j0o4d8s18\", oauth_nonce=\"kllo9940pd9333jh\", "
              "oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\", "
              "oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"1191242096\", "
              "oauth_token=\"nnpp935s01sl7vtp\", oauth_version=\"1.0\"");
}

// RFC 5849 section 3.4.1.1: the base string, with repeated names, an empty
// value and names that need encoding.
TEST(OAuth1, BuildsTheRfcBaseString) {
    Params params = {
        {"b5", "=%3D"},
        {"a3", "a"},
        {"c@", ""},
        {"a2", "r b"},
        {"oauth_consumer_key", "9djdj82h48djs9d2"},
        {"oauth_token", "kkg2d1bg8f75shh5"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131201"},
        {"oauth_nonce", "7d8f3e4a"},
        {"c2", ""},
        {"a3", "2 q"},
    };
    // Names and values are encoded once, sorted, joined, and the joined string is encoded again:
    // "r b" becomes r%20b, then r%2520b. Sorting uses the encoded form: "c@" is c%40 and precedes
    // "c2" because "%" sorts before "2", although a raw "@" would sort after it.
    EXPECT_EQ(base_string("POST", "http://example.com/request", params),
              "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%"
              "253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_"
              "nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%"
              "3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
}

// Made with Python's hmac, hashlib.sha1 and urllib.parse.quote(safe='-._~'):
// secrets holding "&", "+", "/" and non-ASCII are encoded before joining.
TEST(OAuth1, MatchesAnIndependentVectorForAwkwardSecrets) {
    const std::string consumer_secret = "c&s+e/cr\xc3\xa9t";
    const std::string token_secret = "t\xc3\xb6k&en+/s\xf0\x9f\x98\x80";
    // Encoding first leaves one bare "&" as the separator; the "&" inside each secret is already
    // %26.
    EXPECT_EQ(signing_key(consumer_secret, token_secret),
              "c%26s%2Be%2Fcr%C3%A9t&t%C3%B6k%26en%2B%2Fs%F0%9F%98%80");
    Credentials creds{"key +/\xc3\xa9", consumer_secret, "123-tok~en", token_secret};
    const std::string header = sign("POST", "https://api.example.test/2/tweets", {}, creds,
                                    "17f0a1b2c3d4e5f6a7b1c2", "1700000000");
    EXPECT_EQ(header,
              "OAuth oauth_consumer_key=\"key%20%2B%2F%C3%A9\", oauth_nonce=\"17f0a1b2c3d4e5f6a7b1c2\", "
              "oauth_signature=\"JOcPx6NrkvUkA%2Fgmc5IRpUA6khE%3D\", oauth_signature_method=\"HMAC-SHA1\", "
              "oauth_timestamp=\"1700000000\", oauth_token=\"123-tok~en\", oauth_version=\"1.0\"");
    // The same inputs give the same header byte for byte.
    EXPECT_EQ(header, sign("POST", "https://api.example.test/2/tweets", {}, creds,
                           "17f0a1b2c3d4e5f6a7b1c2", "1700000000"));
}

// SHA-1 HMAC works on 64-byte blocks, so this 80-byte key must first be hashed down to 20 bytes.
TEST(OAuth1, HmacHashesKeysLongerThanABlock) {
    // RFC 2202 test case 6: an 80-byte key.
    EXPECT_EQ(hmac_sha1_base64(std::string(80, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First"),
              "qkrl4VJy0A6VcFY3zoo7Ve1AIRI=");
}

TEST(OAuth1, SortsByEncodedNameThenValue) {
    // Order is by byte value, so "A" comes before "a". The value decides only between equal names:
    // "y" moves ahead of "z".
    Params p = {{"b", "2"}, {"a", "z"}, {"a", "y"}, {"ab", "1"}, {"A", "x"}};
    Params expected = {{"A", "x"}, {"a", "y"}, {"a", "z"}, {"ab", "1"}, {"b", "2"}};
    EXPECT_EQ(sorted(p), expected);
}

TEST(OAuth1, NonceIsNanosecondsThenPidInLowerHex) {
    using std::chrono::nanoseconds;
    // Both numbers are written without padding or separator, so 255 and 1 give "ff" and "1"
    // joined.
    EXPECT_EQ(nonce(nanoseconds(0x17f0a1b2c3d4e5f6LL), 0xa7b1c2), "17f0a1b2c3d4e5f6a7b1c2");
    EXPECT_EQ(nonce(nanoseconds(255), 1), "ff1");
    const auto since = since_epoch(std::chrono::system_clock::now());
    ASSERT_TRUE(since);
    // 4242 is 1092 in hex, which fixes the tail whatever the clock reads.
    EXPECT_TRUE(std::regex_match(nonce(*since, 4242), std::regex("[0-9a-f]{15,17}1092")));
    // The fraction is dropped, not rounded: 1700000000.999999999 seconds stays 1700000000.
    EXPECT_EQ(timestamp(nanoseconds(1'700'000'000'999'999'999LL)), "1700000000");
}

TEST(OAuth1, ClockBeforeTheEpochIsAnError) {
    const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    auto r = since_epoch(before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the system clock reads earlier than the Unix epoch");
}

}  // namespace
}  // namespace qv::widgets::oauth1
