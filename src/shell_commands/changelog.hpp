#pragma once
// The published changelog: "/changelog.json" at the root of the release
// storage, handed to the page as parsed JSON without looking inside.
#include <string>
#include <string_view>

#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::shell_commands {

// Blocks for at most 10 seconds waiting for the response and 10 more for
// the body.
Result<json::Json> fetch_changelog();

// The body as UTF-8 text, decoded by the charset of `content_type` (UTF-8
// when it names none or one we do not know); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace qv::shell_commands
