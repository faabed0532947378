#pragma once
// What the native social widgets share: trimming and cutting text by Unicode
// rules, the User-Agents they send, the follower-count answer and the strict
// decimal reader for counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

namespace qv::widgets {

// Without leading and trailing Unicode White_Space.
std::string trim_text(std::string_view s);
// The number of Unicode scalar values (an invalid byte counts as one).
std::size_t scalar_count(std::string_view s);
// The first `n` scalar values of `s`, never a part of one.
std::string first_scalars(std::string_view s, std::size_t n);

// "." or "..": a path segment the URL parser would resolve away.
inline bool is_dot_segment(std::string_view s) {
    return s == "." || s == "..";
}

// An unsigned 64-bit value written in ASCII digits only (leading zeros
// allowed); none for anything else or for a value above 2^64 - 1.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits);

// A member of a JSON object, none when absent or not an object.
const nlohmann::json* json_member(const nlohmann::json& object, const char* key);
// The member as an unsigned 64-bit integer written as one; none for a
// fraction, a negative number, a text or a missing member.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key);

// "Quorvel (<site>, 1.0)", the site taken from DRAVIK_PRODUCT_SITE.
std::string product_user_agent();
// The same form for the chat-service channel list.
std::string product_channels_user_agent();
inline constexpr std::string_view kForumUserAgent = "Quorvel/1.0 (follower-count widget)";
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

// The follower widgets' answer: the count and how it was found; the forum
// count adds its subscribers.
struct FollowerCountResult {
    std::uint64_t followers = 0;
    std::string source;
    std::optional<std::uint64_t> subscribers;
    static const ::qv::json::Record<FollowerCountResult>& json_record();
};

}  // namespace qv::widgets
