#pragma once
// Downloading an Editable Source Pack (a zip from the release storage) to a
// path the user chose. The body streams into "<name>.zip.part" beside the
// destination, is checked to be a zip, and then replaces the destination in
// one rename, so an existing file is either kept or replaced whole.
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace qv::shell_commands {

struct SourcePackDownload {
    std::string path;  // the destination as given
    std::uint64_t bytes = 0;
};

// Blocks for the whole download (at most 1800 seconds).
Result<SourcePackDownload> download_source_pack(const std::string& url,
                                                const std::string& destination);

// Fills `part_path` from `url` and renames it onto `destination`; the number
// of bytes written. Leaves the part file behind on failure (the caller
// removes it).
Result<std::uint64_t> stream_source_pack(const std::string& url, const std::string& part_path,
                                         const std::string& destination);

}  // namespace qv::shell_commands
