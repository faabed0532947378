#pragma once
// Skills: folders of ~/.dravik/skills holding one SKILL.md each. The core
// writes and deletes them; the backend lists them and retrieves the ones
// that fit a message. This module also carries the MCP server list and the
// memory-health reports, which are the backend's too.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::router {
class CommandTable;
}

namespace qv::skills {

// At least one character, each a Unicode letter or digit (Alphabetic, or of
// the categories Nd, Nl, No), a hyphen or an underscore: always a single
// path component.
bool is_valid_skill_name(std::string_view name);


void register_commands(router::CommandTable& t);
void register_mcp_commands(router::CommandTable& t);

}  // namespace qv::skills
