/*
 * File system access for status, folder listing, renaming without overwriting and writing in
 * place, with errno turned into text for the caller. Device and inode numbers are passed along in
 * both FileStatus and DirListing, so a caller can tell whether two results concern the same
 * object. The functions share no state.
 */
#include "platform/file_system.hpp"
#include "platform/linux/system_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::platform {
namespace {

// is_link can be true only for a status taken with lstat, since stat reports on the link's target.
FileStatus from_stat(const struct stat& st) {
    FileStatus s;
    s.is_dir = S_ISDIR(st.st_mode);
    s.is_link = S_ISLNK(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified_seconds = st.st_mtim.tv_sec;
    s.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    return s;
}

// Regular files fall under other, together with pipes, sockets and devices. unknown means that the
// file system did not give a type with the entry, so a caller that needs it has to ask separately,
// for example through file_status.
EntryKind kind_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return EntryKind::directory;
        case DT_LNK:
            return EntryKind::link;
        case DT_UNKNOWN:
            return EntryKind::unknown;
        default:
            return EntryKind::other;
    }
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return err(system_text(errno));
    return from_stat(st);
}

Result<DirListing> read_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(system_text(errno));
    // Taken from the open descriptor and not from the path, so the device and inode belong to the
    // very folder being listed even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return err(system_text(e));
    }
    // On success the DIR takes over the descriptor and closedir closes it. On failure it is still
    // ours, hence the close below.
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int e = errno;
        ::close(fd);
        return err(system_text(e));
    }
    DirListing out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    while (const struct dirent* e = ::readdir(d.get())) {
        const char* n = e->d_name;
        // Skips "." and ".." but keeps other names that start with a dot, such as ".git" or "..x".
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        out.entries.push_back({std::string(n), kind_of(e->d_type)});
    }
    return out;
}

// RENAME_NOREPLACE makes the check for an existing target and the rename one atomic step, where a
// separate check would leave a gap for another process. A file system that does not support the
// flag ends up as failed, not as target_exists.
RenameOutcome rename_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {RenameOutcome::renamed, {}};
    const int e = errno;
    if (e == EEXIST) return {RenameOutcome::target_exists, system_text(e)};
    return {RenameOutcome::failed, system_text(e)};
}

// Truncates and rewrites the existing file, so its inode, mode and links stay as they are; a link
// at the path is followed. The old content is gone once the open succeeds, and an error later
// leaves a partly written file behind.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view data) {
    // Non-blocking so a named pipe without a reader fails at once instead of
    // holding the caller; cleared for the write itself.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return err(system_text(errno));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from what was accepted. An
    // interrupted call is repeated from the same position.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(system_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return err(system_text(errno));
    return {};
}

}  // namespace qv::platform
