#pragma once
// OAuth 1.0a request signing with HMAC-SHA1 (RFC 5849): the percent-encoding,
// the parameter order, the signature base string, the signing key and the
// Authorization header. Works over any method, URL and parameter list.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::widgets::oauth1 {

// (name, value) pairs, neither encoded.
using Params = std::vector<std::pair<std::string, std::string>>;

// RFC 5849 section 3.6: unreserved ASCII kept, every other UTF-8 byte as %XX.
std::string percent_encode(std::string_view s);

// Sorted by encoded name, then encoded value (section 3.4.1.3.2).
Params sorted(Params params);
// The encoded pairs "name=value" in sorted order, joined by "&".
std::string parameter_string(const Params& params);
// METHOD&encoded URL&encoded parameter string; `base_url` is the request URL
// without its query, exactly as the request uses it.
std::string base_string(std::string_view method, std::string_view base_url,
                        const Params& params);
// The encoded consumer secret, "&" and the encoded token secret.
std::string signing_key(std::string_view consumer_secret, std::string_view token_secret);
// Base64 of HMAC-SHA1 over `text` under `key`.
std::string hmac_sha1_base64(std::string_view key, std::string_view text);
// "OAuth " and name="value" pairs in sorted order, joined by ", ".
std::string authorization_header(const Params& oauth_params);

struct Credentials {
    std::string consumer_key;
    std::string consumer_secret;
    std::string token;
    std::string token_secret;
};

// The header of a signed request. `request_params` are the query and form
// parameters that take part in the signature (none for a JSON body); only
// the oauth_ pairs appear in the header.
std::string sign(std::string_view method, std::string_view base_url,
                 const Params& request_params, const Credentials& credentials,
                 std::string_view nonce, std::string_view timestamp);

// The nanoseconds since the epoch, then the process id, both in lower-case
// hex without leading zeros.
std::string nonce(std::chrono::nanoseconds since_epoch, std::uint32_t pid);
// Whole seconds since the epoch in decimal.
std::string timestamp(std::chrono::nanoseconds since_epoch);
// A clock reading as time since the epoch; an error before the epoch.
Result<std::chrono::nanoseconds> since_epoch(std::chrono::system_clock::time_point at);

}  // namespace qv::widgets::oauth1
