#pragma once
// Copying a file into a folder (a free name when the name is taken), moving
// an item into a folder and renaming an item where it stands. Nothing is
// ever replaced, and the name an item gets never leaves the folder it is put
// in; the paths themselves are the page's own.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::files {

// Name parts of a file name for the free-name search: the stem, and the
// extension (none when the name has no dot or only a leading one).
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
NameParts split_name(std::string_view file_name);

Result<std::string> copy_file_into(const std::string& src, const std::string& dest_dir);
Result<std::string> move_item(const std::string& src, const std::string& dest_dir);
Result<std::string> rename_item(const std::string& path, std::string_view new_name);

}  // namespace qv::files
