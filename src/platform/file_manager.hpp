#pragma once
// Shows one file, selected, in the desktop's file manager.
#include <filesystem>

#include "util/result.hpp"

namespace qv::platform {

// Asks the file manager on the session bus to show `file` (an absolute
// path); where no file manager answers there, opens the file's folder with
// open_path. The error is the system's text when neither could be asked.
Result<void> show_file_in_folder(const std::filesystem::path& file);

}  // namespace qv::platform
