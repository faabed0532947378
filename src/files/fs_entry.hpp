#pragma once
// One entry of a folder listing or a search result, as the page receives it,
// and the small path rules the file commands share.
//
// Paths are taken as the page gives them: no root folder, no normalisation.
// A name joins its folder with "/" unless the folder already ends with one,
// so the folder part keeps its exact form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"

namespace qv::json {
template <class R>
class Record;
}

namespace qv::files {

struct FsEntry {
    std::string name;  // valid UTF-8 (U+FFFD for what is not)
    bool is_dir = false;
    std::string path;
    std::optional<std::int64_t> modified_unix;  // milliseconds since 1970
    static const json::Record<FsEntry>& json_record();
};

// `folder` + "/" + `name`, without doubling a final "/"; the name alone when
// the folder is empty.
std::string join_path(std::string_view folder, std::string_view name);

// The write time in whole milliseconds (the fraction truncated); none before 1970.
std::optional<std::int64_t> modified_millis(const platform::FileStatus& st);

// Orders entries stably by the lower-case form of their names, compared as
// UTF-8 bytes; with `folders_first`, folders come before files.
void sort_entries(std::vector<FsEntry>& entries, bool folders_first);

// The path without its trailing "/" characters ("/" itself stays).
std::string_view without_trailing_slashes(std::string_view path);

// The last component of `path`, a trailing "/" ignored; none for a root, an
// empty path, "." and "..".
std::optional<std::string> file_name_of(std::string_view path);

// Exists, is a file, is a folder: links followed, any failure counting as
// missing.
bool path_exists(const std::string& path);
bool is_folder(const std::string& path);
bool is_file(const std::string& path);

}  // namespace qv::files
