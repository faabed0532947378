#pragma once
// Hands a file or folder to the desktop's opener (the file manager for a
// folder). Nothing waits for it.
#include <filesystem>

#include "util/result.hpp"

namespace qv::platform {

// Starts the opener with `path` as its one argument. The error is the
// system's text when the opener could not be started.
Result<void> open_path(const std::filesystem::path& path);

}  // namespace qv::platform
