#pragma once
// The user's avatar pictures: plain image files in ~/.dravik/avatars, listed
// as data URLs and saved from data URLs under a cleaned name that always
// stays in that folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::json {
template <class R>
class Record;
}

namespace qv::files {

inline constexpr std::uint64_t kMaxAvatarFileBytes = 8ull * 1024 * 1024;

struct AvatarFile {
    std::string name;  // valid UTF-8 (U+FFFD for what is not)
    std::string data;  // the picture as a data URL
    static const json::Record<AvatarFile>& json_record();
};

// Every picture in the folder, in listing order. A file that cannot be read,
// or is over 8 MiB, is passed over.
Result<std::vector<AvatarFile>> list_avatar_files();

// Decodes the text after the first comma of `data_url` and writes it under
// the cleaned `name`; answers that name.
Result<std::string> save_avatar_file(std::string_view name, std::string_view data_url);

// The lenient base64 reading of a data URL's payload: white space dropped,
// whole groups of four decoded, "=" allowed in a group's last two places,
// 1 to 3 trailing characters ignored.
Result<std::string> decode_avatar_base64(std::string_view payload);

// Letters and digits of any script, "-", "_" and "." kept; all else dropped.
std::string clean_avatar_name(std::string_view name);

}  // namespace qv::files
