/*
 * Creates folders and files that only the current user can open, using mode 0700 for folders and
 * 0600 for files. Each folder level is made and checked on its own, parent before child, under the
 * runtime folder when one is set and otherwise under a per-user folder in the temporary root.
 * Failures come back as error results, so a returned path has passed the ownership and mode
 * checks.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/env.hpp"

namespace qv::platform {
namespace {
// The temporary folder by the rule the backend uses for it.
std::filesystem::path temp_root() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        auto v = get_env(name);
        // An empty variable counts as unset, so the next name is tried.
        if (!v || v->empty()) continue;
        std::string dir = *v;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return "/tmp";
}
}  // namespace

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    // An existing entry is accepted here and judged by the checks below. Only the last path
    // component is created, so the parent must exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err("Could not create " + dir.string() + ": " + std::strerror(errno));
    // Opened without following a link, so the checks and the chmod below
    // look at the same object.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err("The private folder is not a folder of ours: " + dir.string());
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // A folder of ours with looser bits, say 0755, is tightened rather than refused.
    if (ok && (st.st_mode & 0777) != 0700) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok) return err("The private folder is not ours: " + dir.string());
    struct stat lst {};
    // Looks the path up again, since the checks above hold for the open descriptor: device and
    // inode must match for the name to still lead there.
    if (::lstat(dir.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode) || lst.st_uid != ::geteuid() ||
        lst.st_ino != st.st_ino || lst.st_dev != st.st_dev)
        return err("The private folder is not ours: " + dir.string());
    return {};
}

Result<void> create_private_file(const std::filesystem::path& file, std::string_view text) {
    // O_EXCL makes an existing file an error, and that return comes before the unlink below, so it
    // is left untouched.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err("Could not create " + file.string() + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;  // in case the umask took bits away or added none
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A write may be short: 4096 of 10000 bytes leaves 5904 for the next round.
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(file.c_str());
        return err("Could not write " + file.string());
    }
    return {};
}

// Named by the real user id, as the backend's check of the folder sees it.
Result<std::filesystem::path> private_temp_dir() {
    std::filesystem::path top = temp_root() / ("quorvel-" + std::to_string(::getuid()));
    QV_TRY(ensure_private_dir(top));
    return top;
}

Result<std::filesystem::path> private_dir(std::string_view name) {
    auto runtime = get_env("XDG_RUNTIME_DIR");
    std::filesystem::path top;
    if (runtime && !runtime->empty()) {
        top = std::filesystem::path(*runtime) / "quorvel";
        QV_TRY(ensure_private_dir(top));
    } else {
        QV_TRY_ASSIGN(top, private_temp_dir());
    }
    std::filesystem::path dir = top / std::string(name);
    QV_TRY(ensure_private_dir(dir));
    return dir;
}

}  // namespace qv::platform
