/*
 * Runs one table of inputs through the URL parser and compares either the serialised href or the
 * exact reason for the refusal. The accepted rows show what gets normalised: letter case, default
 * ports, dot segments, percent-encoding, number forms of hosts and international names. The
 * refused rows stand beside them with one thing wrong each, such as a port or an address part just
 * out of range. A single loop handles both kinds, choosing by whether a row has an href.
 */
#include <gtest/gtest.h>

#include "util/url.hpp"

namespace qv::url {
namespace {

// Cases from the URL Standard's parsing tests, special schemes.
TEST(Url, ParsesAndSerialises) {
    struct Case {
        // Where a hex escape is followed by a letter such as c, the literal is split, or the
        // letter would be read as part of the escape.
        const char* input;
        const char* href;  // nullptr: refused with `reason`
        // Compared as a whole, so a changed wording in the parser fails here too.
        const char* reason;
    } cases[] = {
        {"http://example.com", "http://example.com/", nullptr},
        {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path", nullptr},
        {"  http://a.test/b  ", "http://a.test/b", nullptr},
        {"http://a.test:80/", "http://a.test/", nullptr},
        {"https://a.test:443", "https://a.test/", nullptr},
        {"http://a.test:8080", "http://a.test:8080/", nullptr},
        {"http://a.test:/x", "http://a.test/x", nullptr},
        {"http:\\\\a.test\\b\\c", "http://a.test/b/c", nullptr},
        {"http:a.test", "http://a.test/", nullptr},
        {"http://a.test/b/../c/./d", "http://a.test/c/d", nullptr},
        {"http://a.test/b/%2e%2E/c", "http://a.test/c", nullptr},
        {"http://a.test/b/..", "http://a.test/", nullptr},
        {"http://a.test/a b?c d#e f", "http://a.test/a%20b?c%20d#e%20f", nullptr},
        {"http://a.test/?q='x'", "http://a.test/?q=%27x%27", nullptr},
        {"http://u:p@a.test/", "http://u:p@a.test/", nullptr},
        {"http://a.t\test/", "http://a.test/", nullptr},
        {"http://127.0.0.1:3000/x", "http://127.0.0.1:3000/x", nullptr},
        {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
        {"http://2130706433/", "http://127.0.0.1/", nullptr},
        {"http://0300.0250.0.1/", "http://192.168.0.1/", nullptr},
        {"http://[::1]:8080/", "http://[::1]:8080/", nullptr},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", nullptr},
        {"http://[1:0::]/", "http://[1::]/", nullptr},
        {"http://[::127.0.0.1]/", "http://[::7f00:1]/", nullptr},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", nullptr},
        {"mailto:a@b.test", "mailto:a@b.test", nullptr},
        {"ftp://x.test", "ftp://x.test/", nullptr},
        {"example.com", nullptr, "relative URL without a base"},
        {"/path", nullptr, "relative URL without a base"},
        {"", nullptr, "relative URL without a base"},
        {"http://", nullptr, "empty host"},
        {"http://:80/", nullptr, "empty host"},
        {"http://a.test:65536/", nullptr, "invalid port number"},
        {"http://a.test:8a/", nullptr, "invalid port number"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://a<b.test/", nullptr, "invalid domain character"},
        {"http://a%20b.test/", nullptr, "invalid domain character"},
        {"http://a^b/", nullptr, "invalid domain character"},
        // International names: UTS #46 without transitional processing.
        {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/", nullptr},
        {"https://B\xC3\x9C" "CHER.Example:8443/x", "https://xn--bcher-kva.example:8443/x", nullptr},
        {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/", nullptr},
        {"http://fa\xC3\x9F.example/", "http://xn--fa-hia.example/", nullptr},
        {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", nullptr},
        {"http://\xCC\x81" "a.test/", nullptr, "invalid international domain name"},
        {"http://%FF.test/", nullptr, "invalid international domain name"},
        {"http://ex\xE2\x80\x8D" "ample.test/", nullptr, "invalid international domain name"},
        {"http://b\xC3\xBC<cher.test/", nullptr, "invalid domain character"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        if (c.href) {
            // The fatal check keeps r-> from being used on a refused result. It ends the whole
            // test, so the rows after a failure are not run.
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
            EXPECT_EQ(r->href, c.href) << c.input;
        } else {
            // Fatal for the opposite reason: the error is read only from a result that has one.
            ASSERT_FALSE(r.ok()) << c.input << " gave " << r->href;
            EXPECT_EQ(r.error(), c.reason) << c.input;
        }
    }
}

}  // namespace
}  // namespace qv::url
