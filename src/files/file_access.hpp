#pragma once
// Reading, writing, listing, creating and deleting files for the page. Every
// path is the page's own: these commands reach whatever the user's account
// can, which is their job. Sizes are checked before a file is opened, so a
// refused write leaves the target untouched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_entry.hpp"
#include "util/result.hpp"

namespace qv::files {

inline constexpr std::uint64_t kMaxTextFileBytes = 2ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxBinaryFileBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPreviewImageBytes = 24ull * 1024 * 1024;

Result<std::string> read_text_file(const std::string& path);
Result<void> write_text_file(const std::string& path, std::string_view content);
Result<void> write_binary_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
Result<std::string> read_image_data_url(const std::string& path);
Result<std::vector<FsEntry>> list_dir(const std::string& path);
Result<void> create_folder(const std::string& parent, std::string_view name);
Result<void> delete_item(const std::string& path);

// The listed entry of `folder` as the page sees it: its kind judged through
// links; a broken link is a file without a write time.
FsEntry entry_for(const std::string& folder, const platform::DirEntry& entry);

}  // namespace qv::files
