#pragma once
// Whether anything (a file, a folder, a link, even a dangling one) stands at
// a path, without following a link there.
#include <filesystem>
#include <system_error>

namespace qv::util {

inline bool exists_no_follow(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

}  // namespace qv::util
