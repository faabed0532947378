#pragma once
// Where the application was downloaded from, fetched once from the maker's
// download page in the user's browser: a one-shot listener on loopback, the
// page opened with the listener's port and a random state in the address
// fragment, and one call-back that carries the stored attribution.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::signup_attribution {

inline constexpr std::string_view kHostVariable = "DRAVIK_SIGNUP_PAGE_HOST";

// The download page's host: DRAVIK_SIGNUP_PAGE_HOST when set and not empty,
// else the build setting; refused unless it is a bare host with an optional
// port.
Result<std::string> signup_page_host();

// One call-back judged against the state token at `now_ms`.
struct Verdict {
    enum Outcome { refused, expired, fresh } outcome = refused;
    std::string record_text;  // the command's answer when fresh
};
Verdict judge_request(std::string_view head, std::string_view state, std::int64_t now_ms);

// Milliseconds since 1970 of an RFC 3339 date and time with "Z" or an
// offset, sub-milliseconds dropped; none when it is not one.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// The whole hand-off; blocks for up to about a minute. Answers the
// SignupAttribution record as JSON text.
Result<std::string> collect_signup_attribution();

// Test seam: the wall clock in milliseconds for freshness; none restores it.
void set_clock_for_tests(std::optional<std::int64_t> now_ms);

}  // namespace qv::signup_attribution
