/*
 * Copies a folder tree depth first, with an explicit stack of open folders instead of recursion.
 * `enter` creates a target folder, opens its source and pushes a frame; the main loop takes one
 * entry at a time from the top frame, and either enters it or copies it as a file. The resolved
 * paths kept in the frames and in `target_root` let it refuse links that would make the copy
 * endless. The first error ends the whole copy.
 */
#include "settings/copy_dir.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace qv::settings {
namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters: "/a/b/c" is within "/a/b", but "/a/bc" is
    // not. Reaching the end of `outer` means that all of it matched.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

std::string arrow(const fs::path& from, const fs::path& to, const std::string& why) {
    return "copy " + from.string() + " → " + to.string() + ": " + why;
}

struct Frame {
    fs::path source;
    fs::path target;
    fs::path canonical;  // of `source`, empty when unknown
    fs::directory_iterator it;
};

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::vector<Frame> stack;
    fs::path target_root;

    // Steps 1 and 2 for one folder: make the target, open the source.
    auto enter = [&](const fs::path& src, const fs::path& dst) -> Result<void> {
        std::error_code ec;
        fs::create_directories(dst, ec);
        if (ec) return err("mkdir " + dst.string() + ": " + ec.message());
        Frame f{src, dst, {}, {}};
        f.canonical = fs::canonical(src, ec);
        // An empty path marks a folder that could not be resolved; the loop check skips such
        // frames.
        if (ec) f.canonical.clear();
        f.it = fs::directory_iterator(src, ec);
        if (ec) return err("readdir " + src.string() + ": " + ec.message());
        stack.push_back(std::move(f));
        return {};
    };

    {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return err("mkdir " + target.string() + ": " + ec.message());
        // The target has to exist before it can be resolved, so it is created first and remains
        // even when the copy is refused just below. A source that cannot be resolved passes this
        // block and is reported by `enter`.
        target_root = fs::canonical(target, ec);
        if (ec) target_root.clear();
        auto source_root = fs::canonical(source, ec);
        if (!ec && !target_root.empty() && is_within(target_root, source_root))
            return err(arrow(source, target, "the target folder lies inside the source folder"));
    }
    QV_TRY(enter(source, target));

    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::path name = top.it->path().filename();
        const fs::path src = top.source / name;
        const fs::path dst = top.target / name;
        std::error_code ec;
        // Advanced before the entry is handled, because `enter` pushes onto the vector and may
        // move its frames, leaving `top` dangling. The names above are copies for the same reason;
        // `top` must not be used after that call.
        top.it.increment(ec);
        if (ec) return err(ec.message());

        std::error_code type_ec;
        // Follows links, so a link to a folder is entered like a folder. When the type cannot be
        // read the entry counts as a file, and the copy below reports the error.
        if (fs::is_directory(src, type_ec)) {
            // A folder link that points back up the tree, or into the output,
            // would make the copy grow without end.
            std::error_code c_ec;
            auto canon = fs::canonical(src, c_ec);
            if (!c_ec) {
                // Refuses a folder that is, or contains, one still open on the stack. While "/s/a"
                // is being copied, a link in it to "/s" is refused, but a link to its sibling
                // "/s/b" is copied as a folder.
                bool loops = std::any_of(stack.begin(), stack.end(), [&](const Frame& f) {
                    return !f.canonical.empty() && is_within(f.canonical, canon);
                });
                if (loops || (!target_root.empty() && is_within(canon, target_root)))
                    return err(
                        arrow(src, dst, "folder link leads back into the folder being copied"));
            }
            QV_TRY(enter(src, dst));
            continue;
        }
        std::error_code copy_ec;
        // The library would only say "Invalid argument" for this one.
        if (fs::is_directory(fs::symlink_status(dst, copy_ec)))
            return err(arrow(src, dst, std::make_error_code(std::errc::is_a_directory).message()));
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return err(arrow(src, dst, copy_ec.message()));
    }
    return {};
}

}  // namespace qv::settings
