/*
 * Fills a temporary file next to the skill folder, then renames it over the target. Both entry
 * points share the naming and the final move and differ only in how the temporary gets its bytes,
 * so a failure while filling it leaves the old file in place.
 */
#include "plugins/skill_files.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/process_info.hpp"
#include "util/owner_only.hpp"

namespace qv::plugins {
namespace fs = std::filesystem;

namespace {

// A file, not a folder, so listing the skills never takes it for one.
fs::path skill_temp_path(const fs::path& dir, std::string_view file) {
    // The process id separates programs and the counter separates calls within one, so concurrent
    // writers do not share a name: folder notes, file a.md, process 412, first call gives
    // .notes.a.md.412.1.tmp.
    static std::atomic<unsigned long> counter{0};
    return dir.parent_path() /
           ("." + dir.filename().string() + "." + std::string(file) + "." +
            std::to_string(platform::current_pid()) + "." + std::to_string(++counter) + ".tmp");
}

Result<void> move_into_skill(const fs::path& temp, const fs::path& dir, std::string_view file) {
    if (auto r = platform::rename_synced(temp, dir / fs::path(std::string(file))); !r) {
        std::error_code ec;
        // The clean-up has its own error code, so r still carries the rename's failure.
        fs::remove(temp, ec);
        return r;
    }
    return {};
}

}  // namespace

Result<void> replace_skill_file(const fs::path& dir, std::string_view file, std::string_view data) {
    const fs::path temp = skill_temp_path(dir, file);
    QV_TRY(platform::write_new_file_synced(temp, data));
    return move_into_skill(temp, dir, file);
}

Result<void> copy_skill_file(const fs::path& from, const fs::path& dir, std::string_view file) {
    const fs::path temp = skill_temp_path(dir, file);
    std::error_code ec;
    fs::copy_file(from, temp, ec);
    if (ec) {
        fs::remove(temp, ec);
        return err(ec.message());
    }
    (void)util::make_owner_only(temp);
    return move_into_skill(temp, dir, file);
}

}  // namespace qv::plugins
