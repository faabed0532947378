#pragma once
// Finding files and folders by name below a root folder: a case-insensitive
// substring match over the tree, hidden entries and the usual tool and build
// folders left out, at most 200 hits, sorted by name with files and folders
// mixed. Links to folders are followed, but every folder is entered once
// and the walk goes at most 256 levels down, so link cycles end.
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_entry.hpp"

namespace qv::files {

inline constexpr size_t kMaxSearchHits = 200;
inline constexpr size_t kMaxSearchDepth = 256;

// Never fails: what cannot be read is passed over.
std::vector<FsEntry> search(const std::string& root, std::string_view query);

}  // namespace qv::files
