#pragma once
// Pictures from the user's disk for agents: reference images appended to a
// dispatched task, and avatar pictures turned into data URLs. Files are
// measured before they are read, so an oversized one is refused unread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/result.hpp"

namespace qv::roster {

inline constexpr std::size_t kMaxReferenceImages = 6;
inline constexpr std::uint64_t kMaxReferenceImageBytes = 12ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxReferenceImagesTotal = 36ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxAvatarBytes = 2ull * 1024 * 1024;
inline constexpr std::string_view kImagesMarker = "__QV_IMAGES__:";

// The task with its image block: a line feed, the marker and a compact JSON
// array of {"data": base64, "mimeType": ...}, one per path in order. The task
// unchanged when `paths` is empty.
Result<std::string> task_with_reference_images(std::string task,
                                               const std::vector<std::string>& paths);

// "data:" + media type + ";base64," + the file's bytes.
Result<std::string> avatar_data_url(const std::filesystem::path& file);

// The lower-cased text after the last dot of the final component; empty when
// there is none (a leading dot alone does not count).
std::string lower_extension(const std::filesystem::path& p);

using util::base64_encode;

// The media type of an avatar picture by its lower-cased extension: png,
// gif, bmp and webp their own, anything else image/jpeg.
std::string_view avatar_media_type(std::string_view ext);

}  // namespace qv::roster
