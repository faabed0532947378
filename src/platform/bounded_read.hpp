#pragma once
// Reading a file named from outside whose size is capped: the opened file is
// measured first, so one too large is refused without being read, and the
// read itself stops past the cap in case the file grew in between.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace qv::platform {

struct BoundedRead {
    bool too_large = false;  // over the cap: `bytes` stays empty
    std::string bytes;
};

// Opens `path` (links followed) without waiting on a pipe or device, and
// reads it whole when it holds at most `cap` bytes. The error is the
// system's text ("No such file or directory", "Is a directory").
Result<BoundedRead> read_file_capped(const std::filesystem::path& path, std::uint64_t cap);

}  // namespace qv::platform
