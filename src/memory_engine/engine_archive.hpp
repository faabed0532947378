#pragma once
// Unpacking the engine's release archive into a staging folder. A zip (read
// through its central directory) and a tar, plain or compressed, are both
// read; each entry passes `archive_entry_is_safe` before anything of it is
// written, and no link is ever made.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::memory_engine {

// Unpacks `archive` into the existing folder `dir`, entry by entry in the
// archive's order. `reserved` is a file name in `dir` that no entry may take
// (the archive itself sits there). Failures are memory errors of area
// `install`; what was unpacked before a failure stays for the caller to
// remove.
Result<void> unpack_engine_archive(const std::filesystem::path& archive,
                                   const std::filesystem::path& dir, std::string_view reserved);

}  // namespace qv::memory_engine
