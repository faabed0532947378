/*
 * Turns picture files into text an agent call can carry: a JSON block appended to a task, or a
 * data URL for an avatar. Both paths take the type from the file's extension, not its content, and
 * read through a capped reader.
 */
#include "roster/images.hpp"

#include <algorithm>

#include "platform/bounded_read.hpp"

namespace qv::roster {
namespace fs = std::filesystem;

namespace {

// The media type of an accepted reference image, empty for any other kind.
std::string_view reference_mime(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    // The empty result is the refusal: `task_with_reference_images` rejects such a path before it
    // reads the file.
    return {};
}

}  // namespace

std::string_view avatar_media_type(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";
}

std::string lower_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext.empty()) return {};
    // Drops the dot, so "Photo.PNG" goes from ".PNG" to "png". Only A to Z are lowered, whatever
    // the locale.
    ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

Result<std::string> task_with_reference_images(std::string task,
                                               const std::vector<std::string>& paths) {
    if (paths.size() > kMaxReferenceImages)
        return err("A maximum of 6 reference images can be inspected at once.");
    if (paths.empty()) return task;
    // Built apart from the task and appended after the last picture, so an error midway returns no
    // half-made block.
    std::string block = "\n" + std::string(kImagesMarker) + "[";
    std::uint64_t total = 0;
    bool first = true;
    for (const auto& path : paths) {
        const std::string_view mime = reference_mime(lower_extension(fs::path(path)));
        if (mime.empty()) return err("Unsupported reference image: " + path);
        auto read = platform::read_file_capped(fs::path(path), kMaxReferenceImageBytes);
        if (!read) return err("Failed to read reference image " + path + ": " + read.error());
        if (read->too_large) return err("Reference image is too large (12 MB max): " + path);
        // Counts raw bytes, before base64 adds about a third. Three pictures of 12 MB reach 36 MB
        // exactly and pass; one more byte is refused.
        if (total + read->bytes.size() > kMaxReferenceImagesTotal)
            return err("Reference images exceed the 36 MB combined limit.");
        total += read->bytes.size();
        if (!first) block += ',';
        first = false;
        // Written by hand without escaping, which works because base64 text and the fixed media
        // types hold no quotes or backslashes.
        block += "{\"data\":\"";
        block += base64_encode(read->bytes);
        block += "\",\"mimeType\":\"";
        block += mime;
        block += "\"}";
    }
    block += ']';
    task += block;
    return task;
}

Result<std::string> avatar_data_url(const fs::path& file) {
    auto read = platform::read_file_capped(file, kMaxAvatarBytes);
    if (!read) return err("Failed to read image: " + read.error());
    if (read->too_large) return err("Image is too large (max 2 MB)");
    return "data:" + std::string(avatar_media_type(lower_extension(file))) + ";base64," +
           base64_encode(read->bytes);
}

}  // namespace qv::roster
