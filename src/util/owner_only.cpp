/*
 * Brings a path's mode to owner-only by reading it first and writing only on a difference, and
 * builds folder chains by climbing to the nearest existing ancestor, then creating downwards and
 * fixing each new level.
 */
#include "util/owner_only.hpp"

#include <system_error>
#include <vector>

namespace qv::util {
namespace fs = std::filesystem;

Result<void> make_owner_only(const fs::path& path, bool runnable) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec) return err(ec.message());
    // fs::permissions would follow a link and change its target, so links must leave here.
    if (st.type() == fs::file_type::symlink) return {};
    const bool folder = st.type() == fs::file_type::directory;
    const fs::perms want =
        folder || runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    // The mask covers the set-id and sticky bits too, so 02700 counts as different from 0700.
    if ((st.permissions() & fs::perms::mask) == want) return {};
    fs::permissions(path, want, fs::perm_options::replace, ec);
    if (ec) return err(ec.message());
    return {};
}

Result<void> create_owner_only_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
        // Deepest first: with only a present, a/b/c gives a/b/c, then a/b, hence the reverse walk
        // below.
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        ec.clear();
        // Someone else may make it at the same moment; that is as good.
        if (!fs::create_directory(*it, ec) && ec) return err(ec.message());
        QV_TRY(make_owner_only(*it));
    }
    if (missing.empty()) QV_TRY(make_owner_only(dir));
    return {};
}

}  // namespace qv::util
