#pragma once
// Records the page receives in lists: one file or folder of a listing, and
// one picture of the avatars folder as a data URL. Written compactly with
// every member present, in declaration order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

namespace qv::listed {

struct FsEntry {
    std::string name;  // the last path component, invalid UTF-8 as U+FFFD
    bool is_dir = false;
    std::string path;
    std::optional<std::uint64_t> modified_unix;  // milliseconds; none before 1970 or unreadable
    static const json::Record<FsEntry>& json_record() {
        static const json::Record<FsEntry> r(
            "FsEntry", {
                           json::field<&FsEntry::name>("name"),
                           json::field<&FsEntry::is_dir>("is_dir"),
                           json::field<&FsEntry::path>("path"),
                           json::field<&FsEntry::modified_unix>("modified_unix"),
                       });
        return r;
    }
};

struct AvatarFile {
    std::string name;
    std::string data;  // "data:<type>;base64,<bytes>"
    static const json::Record<AvatarFile>& json_record() {
        static const json::Record<AvatarFile> r("AvatarFile",
                                                {
                                                    json::field<&AvatarFile::name>("name"),
                                                    json::field<&AvatarFile::data>("data"),
                                                });
        return r;
    }
};

// Milliseconds since 1970 of a file time: whole seconds times 1000 plus the
// rest in whole milliseconds; none before 1970.
std::optional<std::uint64_t> unix_millis(std::filesystem::file_time_type t);

// The entry of a listing. `is_dir` follows links; an entry whose metadata
// cannot be read is listed as a file without a time.
FsEntry fs_entry_for(const std::filesystem::directory_entry& entry);

// The picture types of the avatars folder by extension (case ignored):
// "image/png", "image/jpeg" (jpg, jpeg), "image/webp", "image/gif"; none else.
std::optional<std::string_view> avatar_mime_type(const std::filesystem::path& file);

// The record of a picture whose type avatar_mime_type knows.
AvatarFile avatar_file(std::string name, std::string_view mime_type, std::string_view bytes);

}  // namespace qv::listed
