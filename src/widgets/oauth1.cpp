/*
 * Builds an OAuth 1.0a Authorization header from plain strings, with no network access and no
 * state kept between calls. The sign function joins the oauth_ pairs with the request's
 * parameters, turns them into a base string, computes an HMAC over it and writes the header. Names
 * and values stay unencoded until the base string or header is built. Callers obtain the time
 * through since_epoch first, since the nonce relies on a non-negative count.
 */
#include "widgets/oauth1.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "roster/images.hpp"

namespace qv::widgets::oauth1 {

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // The bytes are read as unsigned: a negative char from non-ASCII text would give a wrong index
    // into kHex. The two bytes of "é" become "%C3%A9", and a space becomes "%20", not "+".
    for (unsigned char c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

namespace {
using Encoded = std::vector<std::pair<std::string, std::string>>;

// Encoding happens once per pair, before the sort. Pairs compare by name, then value, so (b,2),
// (a,3), (a,1) come out as a=1, a=3, b=2.
Encoded encoded_sorted(const Params& params) {
    Encoded e;
    e.reserve(params.size());
    for (const auto& [name, value] : params) e.emplace_back(percent_encode(name), percent_encode(value));
    std::stable_sort(e.begin(), e.end());
    return e;
}
}  // namespace

Params sorted(Params params) {
    // Encoded order can differ from raw order: "{" follows "a" as a byte, but its encoded form
    // "%7B" sorts before "a".
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) {
        const auto an = percent_encode(a.first), bn = percent_encode(b.first);
        if (an != bn) return an < bn;
        return percent_encode(a.second) < percent_encode(b.second);
    });
    return params;
}

std::string parameter_string(const Params& params) {
    std::string out;
    for (const auto& [name, value] : encoded_sorted(params)) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string base_string(std::string_view method, std::string_view base_url,
                        const Params& params) {
    std::string out(method);
    out.push_back('&');
    out += percent_encode(base_url);
    out.push_back('&');
    // The parameter string is encoded a second time as a whole: a space in a value is "%20" inside
    // it and "%2520" here, and its own "&" turns into "%26". That leaves just two plain "&"
    // separators.
    out += percent_encode(parameter_string(params));
    return out;
}

std::string signing_key(std::string_view consumer_secret, std::string_view token_secret) {
    // The "&" stays even when a secret is empty. Encoding turns an "&" inside a secret into "%26",
    // so the separator is unambiguous.
    return percent_encode(consumer_secret) + "&" + percent_encode(token_secret);
}

std::string hmac_sha1_base64(std::string_view key, std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    // The digest is binary and may hold zero bytes, so the length is passed explicitly. SHA-1
    // gives 20 bytes, which make 28 Base64 characters.
    std::string bytes(reinterpret_cast<const char*>(digest), length);
    OPENSSL_cleanse(digest, sizeof digest);
    return roster::base64_encode(bytes);
}

std::string authorization_header(const Params& oauth_params) {
    std::string out = "OAuth ";
    bool first = true;
    for (const auto& [name, value] : encoded_sorted(oauth_params)) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += "=\"";
        // The encoded value can't contain a quote or comma, so it needs no escaping; a "+" in the
        // signature is written as "%2B".
        out += value;
        out += '"';
    }
    return out;
}

std::string sign(std::string_view method, std::string_view base_url,
                 const Params& request_params, const Credentials& credentials,
                 std::string_view nonce, std::string_view timestamp) {
    Params oauth = {
        {"oauth_consumer_key", credentials.consumer_key},
        {"oauth_nonce", std::string(nonce)},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", std::string(timestamp)},
        {"oauth_token", credentials.token},
        {"oauth_version", "1.0"},
    };
    Params all = request_params;
    // The copy is taken before oauth_signature is appended below, because the signature can't
    // cover itself. Request parameters go into this list but not into the header.
    all.insert(all.end(), oauth.begin(), oauth.end());
    std::string key = signing_key(credentials.consumer_secret, credentials.token_secret);
    std::string base = base_string(method, base_url, all);
    oauth.emplace_back("oauth_signature", hmac_sha1_base64(key, base));
    OPENSSL_cleanse(key.data(), key.size());
    return authorization_header(oauth);
}

namespace {
std::string hex_of(unsigned __int128 v) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (v == 0) return "0";
    std::string out;
    // Digits come out lowest first, so 26 gives "a", "1" and is reversed to "1a". Zero would never
    // enter the loop, hence its own return above.
    while (v) {
        out.push_back(kHex[static_cast<unsigned>(v & 15)]);
        v >>= 4;
    }
    std::reverse(out.begin(), out.end());
    return out;
}
}  // namespace

std::string nonce(std::chrono::nanoseconds since_epoch, std::uint32_t pid) {
    // A negative count would turn into a huge unsigned number here. For 255 ns and process id 16
    // the result is "ff10".
    const auto ns = static_cast<unsigned __int128>(since_epoch.count());
    return hex_of(ns) + hex_of(pid);
}

std::string timestamp(std::chrono::nanoseconds since_epoch) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Result<std::chrono::nanoseconds> since_epoch(std::chrono::system_clock::time_point at) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    if (since.count() < 0) return err("the system clock reads earlier than the Unix epoch");
    return since;
}

}  // namespace qv::widgets::oauth1
