/*
 * Builds the records for file listings and avatar pictures. Names and paths are repaired to valid
 * UTF-8 on the way in, and file system errors become default fields instead of exceptions from the
 * metadata queries. Pictures are embedded as base64 data URLs.
 */
#include "util/listed_records.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <openssl/evp.h>

#include "util/json_utf8.hpp"

namespace qv::listed {
namespace fs = std::filesystem;

std::optional<std::uint64_t> unix_millis(fs::file_time_type t) {
    using namespace std::chrono;
    const auto since_epoch = file_clock::to_sys(t).time_since_epoch();
    // Tested before rounding: half a millisecond before 1970 would otherwise truncate to 0 and
    // pass as a valid time.
    if (since_epoch < nanoseconds::zero()) return std::nullopt;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

FsEntry fs_entry_for(const fs::directory_entry& entry) {
    FsEntry out;
    out.name = json::to_valid_utf8(entry.path().filename().string());
    out.path = json::to_valid_utf8(entry.path().string());
    std::error_code ec;
    out.is_dir = entry.is_directory(ec);
    if (ec) {
        out.is_dir = false;
        return out;
    }
    // A failed time query leaves modified_unix empty but keeps the is_dir already found.
    auto time = entry.last_write_time(ec);
    if (!ec) out.modified_unix = unix_millis(time);
    return out;
}

std::optional<std::string_view> avatar_mime_type(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".gif") return "image/gif";
    return std::nullopt;
}

AvatarFile avatar_file(std::string name, std::string_view mime_type, std::string_view bytes) {
    // Base64 turns each started group of three bytes into four characters: 4 bytes give 4 * 2 = 8.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return {std::move(name), "data:" + std::string(mime_type) + ";base64," + encoded};
}

}  // namespace qv::listed
