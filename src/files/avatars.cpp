/*
 * Keeps the avatar folder under the data directory and converts between its files and data URLs.
 * Saving decodes the payload, checks its size, cleans the name and swaps the finished file into
 * place; listing filters by extension, reads each file under the same size limit and encodes it
 * again. Both create the folder on demand, so neither needs the other to have run. Cleaning takes
 * out path separators, and the write step refuses names made of dots alone, which together keep a
 * save inside the folder.
 */
#include "files/avatars.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "files/fs_entry.hpp"
#include "platform/bounded_read.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_system.hpp"
#include "platform/user_dirs.hpp"
#include "roster/images.hpp"
#include "util/base64.hpp"
#include "util/json_record.hpp"
#include "util/json_utf8.hpp"
#include "util/unicode.hpp"

namespace qv::files {
namespace fs = std::filesystem;

namespace {

using util::base64_value;

Error invalid_char(unsigned char c) {
    // The byte shown as the character of the same code, as the page has
    // always seen it (the first byte of a multi-byte character).
    std::string text = "Invalid base64 char: ";
    // A byte such as 0xE9 is appended as U+00E9, two bytes of UTF-8, so the error text stays valid
    // UTF-8 whatever the input held.
    json::append_utf8(text, c);
    return err(std::move(text));
}

// Expects the extension in lower case and without its dot, as list_avatar_files passes it.
bool is_avatar_extension(std::string_view ext) {
    // bmp as well: the picker offers it, and a picture the user chose must
    // show again.
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" ||
           ext == "bmp";
}

Result<fs::path> avatars_dir() {
    auto data = platform::data_dir();
    if (!data) return err("Could not find home directory");
    const fs::path dir = *data / "avatars";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to create avatars dir: " + ec.message());
    return dir;
}

// A fresh name beside the target for the write; hidden, so never listed.
std::string temporary_name() {
    // The counter keeps two names apart when they are made in the same clock tick; a clash with a
    // file from elsewhere is left to the retry in replace_file.
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return ".avatar-" + std::to_string(now) + "-" + std::to_string(counter++) + ".tmp";
}

// The whole picture under `name`: written to a new file first, then renamed
// over the name, so a link planted there is replaced, never written through.
Result<void> replace_file(const fs::path& dir, const std::string& name, std::string_view bytes) {
    // An empty name or "." would mean the folder itself and ".." its parent. Any name of dots
    // alone is refused, before a temporary file is made.
    if (name.find_first_not_of('.') == std::string::npos)
        return err(std::make_error_code(std::errc::is_a_directory).message());
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = dir / temporary_name();
        auto written = platform::write_new_file_synced(temp, bytes);
        if (!written) {
            // Tries again only if something stands at the temporary name, looked at without
            // following links; any other failure is returned at once. Attempts 0 to 2 may repeat,
            // so there are at most four writes.
            if (attempt < 3 && platform::file_status(temp, false)) continue;  // name taken
            return written;
        }
        auto renamed = platform::rename_synced(temp, dir / name);
        if (!renamed) {
            std::error_code ec;
            // The temporary file would otherwise stay behind; its own error is dropped so that the
            // rename's failure is the one reported.
            fs::remove(temp, ec);
        }
        return renamed;
    }
}

}  // namespace

Result<std::string> decode_avatar_base64(std::string_view payload) {
    std::string clean;
    clean.reserve(payload.size());
    for (size_t i = 0; i < payload.size();) {
        const size_t start = i;
        const char32_t c = unicode::next_code_point(payload, i);
        if (c != unicode::kNotACodePoint && unicode::is_white_space(c)) continue;
        // Bytes that form no code point are kept, so the group loop can judge them instead of
        // their vanishing like white space.
        clean.append(payload.substr(start, i - start));
    }
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    // Runs only while four characters remain: with 6, the group at 0 is decoded and the test 4 + 3
    // < 6 ends the loop. Written as an addition because size() - 3 would wrap around on short
    // input.
    for (size_t g = 0; g + 3 < clean.size(); g += 4) {
        const auto* c = reinterpret_cast<const unsigned char*>(clean.data() + g);
        int v[4];
        for (int k = 0; k < 4; ++k) {
            if (k >= 2 && c[k] == '=') {
                v[k] = 0;
                continue;
            }
            v[k] = base64_value(c[k]);
            if (v[k] < 0) return invalid_char(c[k]);
        }
        // "TWFu" gives the values 19, 22, 5, 46 and so the bytes 77, 97, 110 ("Man"). "TQ==" gives
        // 19, 16, 0, 0 and only the byte 77, as each "=" holds back one output byte.
        out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (c[2] != '=') out += static_cast<char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF);
        if (c[3] != '=') out += static_cast<char>(((v[2] << 6) | v[3]) & 0xFF);
    }
    return out;
}

// "../my pic.png" becomes "..mypic.png". Different names can end up the same ("my pic.png" and
// "mypic.png"), and the later save then replaces the earlier picture.
std::string clean_avatar_name(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t start = i;
        const char32_t c = unicode::next_code_point(name, i);
        if (c == unicode::kNotACodePoint) continue;
        if (c == '-' || c == '_' || c == '.' || unicode::is_letter_or_digit(c))
            out.append(name.substr(start, i - start));
    }
    return out;
}

const json::Record<AvatarFile>& AvatarFile::json_record() {
    using R = AvatarFile;
    static const json::Record<R> r("AvatarFile", {
                                                     json::field<&R::name>("name"),
                                                     json::field<&R::data>("data"),
                                                 });
    return r;
}

Result<std::vector<AvatarFile>> list_avatar_files() {
    QV_TRY_ASSIGN(fs::path dir, avatars_dir());
    std::vector<AvatarFile> out;
    auto listing = platform::read_dir(dir);
    // A folder that cannot be listed gives an empty list, while one that cannot be found or
    // created is an error.
    if (!listing) return out;
    for (const auto& entry : listing->entries) {
        const std::string ext = roster::lower_extension(fs::path(entry.name));
        if (!is_avatar_extension(ext)) continue;
        // Opened under the raw name; the UTF-8 repair below is for the answer only, since a
        // repaired name might match no file.
        auto read = platform::read_file_capped(dir / entry.name, kMaxAvatarFileBytes);
        if (!read || read->too_large) continue;
        out.push_back({json::to_valid_utf8(entry.name),
                       "data:" + std::string(roster::avatar_media_type(ext)) + ";base64," +
                           roster::base64_encode(read->bytes)});
    }
    return out;
}

Result<std::string> save_avatar_file(std::string_view name, std::string_view data_url) {
    const size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) return err("Invalid data URL");
    QV_TRY_ASSIGN(std::string bytes, decode_avatar_base64(data_url.substr(comma + 1)));
    // Checked before the folder is touched, and against the limit the listing uses, so a saved
    // picture is never too large to be listed.
    if (bytes.size() > kMaxAvatarFileBytes) return err("Avatar is too large (max 8 MB)");
    QV_TRY_ASSIGN(fs::path dir, avatars_dir());
    const std::string cleaned = clean_avatar_name(name);
    if (auto written = replace_file(dir, cleaned, bytes); !written)
        return err("Failed to write avatar: " + written.error());
    return cleaned;
}

}  // namespace qv::files
