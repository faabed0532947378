/*
 * Carries out the page's reads, writes, listings and deletes as single calls that share no state.
 * Each one checks first and acts afterwards, turning a failure into a text for the page. Reads
 * measure the file and then read it under the same cap; writes refuse folders and oversized data
 * before the target is opened. Paths are used as raw bytes for the file system and made valid
 * UTF-8 only in what the listing answers.
 */
#include "files/file_access.hpp"

#include <filesystem>
#include <system_error>

#include "platform/bounded_read.hpp"
#include "roster/images.hpp"
#include "util/json_utf8.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace qv::files {
namespace fs = std::filesystem;

namespace {

// Takes a lower-case extension without its dot. An empty answer means the type is not supported.
std::string_view preview_media_type(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "svg") return "image/svg+xml";
    return {};
}

// Refuses only what is known to be a folder. A path with no status passes, since a write may be
// about to create the file.
Result<void> refuse_folder(const std::string& path) {
    auto st = platform::file_status(path);
    if (st && st->is_dir) return err("Path is not a file");
    return {};
}

}  // namespace

FsEntry entry_for(const std::string& folder, const platform::DirEntry& entry) {
    FsEntry e;
    e.name = json::to_valid_utf8(entry.name);
    // The status is asked for under the raw path; the repaired one may name nothing on disk if the
    // file name is not valid UTF-8.
    const std::string raw = join_path(folder, entry.name);
    e.path = json::to_valid_utf8(raw);
    // Follows links, so a broken link has no status and keeps the defaults for kind and time.
    if (auto st = platform::file_status(raw)) {
        e.is_dir = st->is_dir;
        e.modified_unix = modified_millis(*st);
    }
    return e;
}

Result<std::string> read_text_file(const std::string& path) {
    auto st = platform::file_status(path);
    if (!st) return err("File does not exist");
    if (st->is_dir) return err("Path is not a file");
    if (st->size > kMaxTextFileBytes) return err("File is too large (max 2MB)");
    // The cap also holds when the file grew after it was measured.
    auto read = platform::read_file_capped(path, kMaxTextFileBytes);
    if (!read) return err("Cannot read file: " + read.error());
    if (read->too_large) return err("File is too large (max 2MB)");
    if (!text::is_valid_utf8(read->bytes))
        return err("Cannot read file: stream did not contain valid UTF-8");
    // The explicit move is needed because the bytes are a member of a local, which a plain return
    // would copy.
    return std::move(read->bytes);
}

Result<void> write_text_file(const std::string& path, std::string_view content) {
    QV_TRY(refuse_folder(path));
    // Counts bytes, not characters: 2097152 bytes pass and one more is refused. It has to come
    // before the write, which works on the existing file in place.
    if (content.size() > kMaxTextFileBytes) return err("File is too large to save (max 2MB)");
    if (auto w = platform::write_file_in_place(path, content); !w)
        return err("Cannot write file: " + w.error());
    return {};
}

Result<void> write_binary_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    QV_TRY(refuse_folder(path));
    // Tested before the parent folders are made, so a refused write leaves no new folders behind.
    if (bytes.size() > kMaxBinaryFileBytes) return err("File is too large to save (max 8MB)");
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "a.png" has no parent part, and there is nothing to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return err("Cannot create folder: " + ec.message());
    }
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto w = platform::write_file_in_place(path, data); !w)
        return err("Cannot write file: " + w.error());
    return {};
}

Result<std::string> read_image_data_url(const std::string& path) {
    auto st = platform::file_status(path);
    if (!st || st->is_dir) return err("Image file does not exist");
    // The lowered extension is a temporary that is gone after this line; the view stays valid
    // because it points at a string literal. The type comes from the name alone, the content is
    // not examined.
    const std::string_view media = preview_media_type(roster::lower_extension(fs::path(path)));
    if (media.empty()) return err("Unsupported image type");
    // Measured before it is read, so a huge file is refused unread.
    if (st->size > kMaxPreviewImageBytes)
        return err("Image is too large to preview (24 MB maximum)");
    auto read = platform::read_file_capped(path, kMaxPreviewImageBytes);
    if (!read) return err("Failed to read image: " + read.error());
    if (read->too_large) return err("Image is too large to preview (24 MB maximum)");
    return "data:" + std::string(media) + ";base64," + roster::base64_encode(read->bytes);
}

Result<std::vector<FsEntry>> list_dir(const std::string& path) {
    // A missing folder is an empty listing, so the page need not create it first.
    if (!path_exists(path)) return std::vector<FsEntry>{};
    auto listing = platform::read_dir(path);
    if (!listing) return err("Cannot read directory: " + listing.error());
    std::vector<FsEntry> out;
    out.reserve(listing->entries.size());
    for (const auto& entry : listing->entries) {
        // Names that start with a dot are left out before their status is asked for.
        if (!entry.name.empty() && entry.name[0] == '.') continue;
        out.push_back(entry_for(path, entry));
    }
    sort_entries(out, /*folders_first=*/true);
    return out;
}

Result<void> create_folder(const std::string& parent, std::string_view name) {
    const std::string_view trimmed = unicode::trim_white_space(name);
    if (trimmed.empty()) return err("Folder name is required");
    std::error_code ec;
    // Creates missing parents too, and reports no error if the folder already exists.
    fs::create_directories(join_path(parent, trimmed), ec);
    if (ec) return err("Failed to create folder: " + ec.message());
    return {};
}

Result<void> delete_item(const std::string& path) {
    // The entry itself, without a trailing "/": with one, the system looks
    // through a link to its target, and removing that would empty the target.
    const std::string entry(without_trailing_slashes(path));
    // Two looks at the item: this one at the entry itself, the later one through links at what it
    // names. For "/x/link/" that points to a folder, the entry "/x/link" is a link and the status
    // is a folder, so only the link is removed.
    auto own = platform::file_status(entry, /*follow_links=*/false);
    const bool is_link = own && own->is_link;
    std::error_code ec;
    auto st = platform::file_status(path);
    if (!st) {
        // A dangling link is listed like a file; it is removed like one, or
        // the delete would answer success and leave it in place.
        if (is_link && entry == path) {
            fs::remove(entry, ec);
            if (ec) return err("Failed to delete file: " + ec.message());
        }
        // Nothing there to delete counts as done.
        return {};
    }
    if (st->is_dir) {
        // A link to a folder goes as a link; the folder it names stays.
        if (is_link)
            fs::remove(entry, ec);
        else
            fs::remove_all(entry, ec);
        if (ec) return err("Failed to delete folder: " + ec.message());
        return {};
    }
    fs::remove(entry, ec);
    if (ec) return err("Failed to delete file: " + ec.message());
    return {};
}

}  // namespace qv::files
