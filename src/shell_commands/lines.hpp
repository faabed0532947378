#pragma once
// Line handling shared by the shell commands: Unicode white-space trimming
// and splitting text into lines.
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell_commands {

// Drops leading and trailing Unicode white space (the White_Space property).
// `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// Splits at each line feed, dropping one carriage return right before it.
// A final line feed ends the last line (no empty line after it).
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace qv::shell_commands
