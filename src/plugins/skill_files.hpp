#pragma once
// Writing a skill folder's files, shared by the skill commands and the
// plugin catalogue's installs.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::plugins {

// Replaces `file` in the skill folder `dir` whole, through a fresh file in the
// skills folder above it: the rename moves that folder's stamp as well, and
// that stamp is all a retrieval query looks at to know nothing below changed.
// Every writer of skill documents and markers goes through here.
Result<void> replace_skill_file(const std::filesystem::path& dir, std::string_view file,
                                std::string_view data);

// The same with the bytes of the file `from`.
Result<void> copy_skill_file(const std::filesystem::path& from, const std::filesystem::path& dir,
                             std::string_view file);

}  // namespace qv::plugins
