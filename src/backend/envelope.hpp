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

inline constexpr std::string_view kUnknownError = "Unknown error";

// Runs the operation and gives its `data` (null when missing). `unknown` is
// the sentence of a failure that carries no error text.
Result<nlohmann::json> parse_api_response(const std::vector<std::string>& args,
                                          std::string_view unknown = kUnknownError);
// Runs the operation; success carries nothing.
Result<void> parse_api_ack(const std::vector<std::string>& args,
                           std::string_view unknown = kUnknownError);
// Reads a reply the caller obtained itself, in the words of parse_api_response.
Result<nlohmann::json> parse_api_reply(std::string_view reply);
// Reads a reply the caller obtained itself.
Result<nlohmann::json> parse_reply_text(std::string_view reply,
                                        std::string_view unknown = kUnknownError);
// The same in a caller's own words: an unreadable reply is `parse_prefix`
// (which may be empty) followed by the reader's description.
Result<nlohmann::json> read_reply_envelope(std::string_view reply, std::string_view parse_prefix,
                                           std::string_view unknown = kUnknownError);
// The same for the continuous-operations supervisor, in its own words.
Result<nlohmann::json> parse_auto_ops_reply(std::string_view reply);

}  // namespace qv::backend
