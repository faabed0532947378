#pragma once
// Hands a file or folder to the desktop's opener (the file manager for a
// folder). Nothing waits for it.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace qv::platform {

// Starts the opener with `path` as its one argument. The error is the
// system's text when the opener could not be started.
Result<void> open_path(const std::filesystem::path& path);

// Opens a web address in the default browser, the address as the opener's
// one argument. Success means the opener started.
Result<void> open_address(const std::string& address);

}  // namespace qv::platform
