#pragma once
// Podcast browsing: one MCP tool call to the podcast directory per page
// request, sent as a single JSON-RPC POST, the reply read with a size and a
// time limit. Nothing is kept between calls.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::podcasts {

using Json = nlohmann::json;

// The directory's MCP endpoint (https, path "/mcp"): the build setting
// QV_PODCAST_MCP_ENDPOINT, overridden by DRAVIK_PODCAST_MCP_ENDPOINT; empty
// while neither is set.
std::string podcast_endpoint();

// The JSON-RPC "tools/call" request for the action and query, or
// "Unsupported podcast request".
Result<Json> build_podcast_tool_call(std::string_view action, std::string_view query);

// The whole command after its arguments are decoded: the enabled gate, the
// request and the reply rules.
Result<Json> podcast_browse(const std::string& action, const std::string& query);

}  // namespace qv::podcasts
