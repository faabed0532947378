/*
 * Reads an archive with libarchive and writes its folders and files below a given directory.
 * unpack_engine_archive opens the archive and loops over the headers; each name is checked first,
 * then either a folder is made or unpack_file copies the data that follows that header. libarchive
 * hands out entry data as a stream, so an entry must be written before the next header is read.
 * One buffer is shared by all entries, and the first failure ends the loop.
 */
#include "memory_engine/engine_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "memory_engine/install_rules.hpp"
#include "memory_engine/memory_error.hpp"
#include "platform/tree_files.hpp"

namespace qv::memory_engine {
namespace fs = std::filesystem;

namespace {

// Lets ArchivePtr free the reader on each early return; archive_read_free also closes the opened
// file.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string forward_slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// The name with empty and "." components dropped, so "./x" and "x" compare
// equal.
std::string plain_name(const std::string& slashed) {
    // "./lib//x" splits into ".", "lib", "" and "x", and comes out as "lib/x". The loop runs while
    // start <= size, so a name ending in a slash gets one last empty part, which is dropped.
    std::string out;
    std::size_t start = 0;
    while (start <= slashed.size()) {
        std::size_t end = slashed.find('/', start);
        if (end == std::string::npos) end = slashed.size();
        const std::string_view part(slashed.data() + start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    return out;
}

bool has_exec_bit(archive_entry* e) {
    return (archive_entry_perm(e) & 0111) != 0;
}

// Expects the reader to stand at the data of `e`. Parent folders are made here because an archive
// may list a file without an entry for its folder.
Result<void> unpack_file(archive* a, archive_entry* e, const fs::path& target,
                         std::vector<char>& buf) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return install_error("extract_failed", msg::kExtractFolders);
    std::error_code why;
    auto out = platform::WriteFile::open(target, &why);
    if (!out) return err(install_write_failure(why, "extract_failed", msg::kExtractFailed));
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
        // A negative count covers libarchive's warnings too, so a warning inside the data fails
        // the entry, while one on a header is accepted.
        if (n < 0) return install_error("extract_failed", msg::kExtractFailed);
        if (n == 0) break;
        if (!out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))))
            return err(install_write_failure(out->error(), "extract_failed", msg::kExtractFailed));
    }
    // Closing can still report a failed write, so its result counts like that of a write.
    if (!out->close())
        return err(install_write_failure(out->error(), "extract_failed", msg::kExtractFailed));
    // Programs and their helpers keep their execute bits; nothing else of the
    // entry's mode is taken.
    if (has_exec_bit(e)) {
        fs::permissions(target,
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        if (ec) return install_error("extract_failed", msg::kExtractFailed);
    }
    return {};
}

}  // namespace

Result<void> unpack_engine_archive(const fs::path& file, const fs::path& dir,
                                   std::string_view reserved) {
    // Entry names come out as UTF-8 whatever the locale of the process.
    platform::ThreadUtf8Text utf8_names;
    {
        // Tells a file that cannot be opened from one that opens but is no archive; the inner
        // block closes the probe before libarchive opens the file.
        std::ifstream probe(file, std::ios::binary);
        if (!probe) return install_error("archive_unreadable", msg::kArchiveUnreadable);
    }
    ArchivePtr a(archive_read_new());
    if (!a) return install_error("archive_unreadable", msg::kArchiveUnreadable);
    archive_read_support_format_zip_seekable(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return install_error("archive_invalid", msg::kArchiveInvalid);

    std::vector<char> buf(8 * 1024);
    for (;;) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still delivers a usable entry, so the loop goes on with it.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return install_error("archive_invalid", msg::kArchiveEntry);
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) raw = archive_entry_pathname(e);
        if (!raw) return install_error("archive_invalid", msg::kArchiveEntry);
        const std::string name = raw;
        // A hard link is refused like a symbolic one: either would make a
        // name in the staging folder stand for a file we did not write.
        const bool link =
            archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
        const std::string slashed = forward_slashes(name);
        // The reserved name is compared in its plain form: ".\download.tar" becomes
        // "./download.tar", then "download.tar", and is refused. Otherwise the entry would
        // overwrite the archive still being read.
        if (!archive_entry_is_safe(name, link) || plain_name(slashed) == reserved)
            return install_error("unsafe_archive", msg::kUnsafeArchive);

        const fs::path target = dir / slashed;
        // back() needs a non-empty name, which archive_entry_is_safe has already ensured.
        if (slashed.back() == '/' || archive_entry_filetype(e) == AE_IFDIR) {
            std::error_code ec;
            fs::create_directories(target, ec);
            if (ec) return err(install_write_failure(ec, "extract_failed", msg::kExtractFailed));
            continue;
        }
        QV_TRY(unpack_file(a.get(), e, target, buf));
    }
    return {};
}

}  // namespace qv::memory_engine
