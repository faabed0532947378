#pragma once
// Work inside one folder by its opened handle: the canonical path of the
// folder as the file system reports it for the handle, and files created in
// it without following a link placed under their name. Also the file URL of
// a path in the form the webview reports addresses. Errors are the system's
// text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::platform {

// Opens `dir` as a folder (links followed) and answers the final path of
// the opened handle: absolute, links and dot entries resolved.
Result<std::filesystem::path> opened_dir_path(const std::filesystem::path& dir);

// Creates or truncates the file `name` in the folder `dir` and writes `data`.
// A link, or anything but a regular file, under that name is refused rather
// than followed. Mode 0600 for a new file; a file that could not be fully
// written is removed.
Result<void> write_file_in_dir_no_follow(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view data);

// "file://" and the percent-encoded absolute path; nothing for a relative
// path.
std::optional<std::string> file_url_of(const std::filesystem::path& path);

}  // namespace qv::platform
