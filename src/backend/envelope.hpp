#pragma once
// The backend's reply envelope {success, data, error}, read loosely: the text
// must be exactly one JSON value, and the three members are looked up in it
// whatever its shape. Only the literal true is success; a failure without an
// error text reads "Unknown error".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::backend {

// Runs the operation and gives its `data` (null when missing).
Result<nlohmann::json> parse_api_response(const std::vector<std::string>& args);
// Runs the operation; success carries nothing.
Result<void> parse_api_ack(const std::vector<std::string>& args);
// Reads a reply the caller obtained itself, in the words of parse_api_response.
Result<nlohmann::json> parse_api_reply(std::string_view reply);
// Reads a reply the caller obtained itself.
Result<nlohmann::json> parse_reply_text(std::string_view reply);
// The same for the continuous-operations supervisor, in its own words.
Result<nlohmann::json> parse_auto_ops_reply(std::string_view reply);

}  // namespace qv::backend
