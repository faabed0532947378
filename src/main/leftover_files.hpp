#pragma once
// Temporary files our own writers leave behind when the process is killed in
// the middle of a write: the temporaries of the settings and state files in
// the data directory (config, personality and profile, wallets, businesses,
// trading limits, calendar entries), the staging files that hold chat text,
// and the folder a restore extracts the archive into beside the data
// directory. Removed at start-up once their owning process is gone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::startup {

// The writer's process id when `name` is one of our temporary names
// ("config.json.tmp.PID.N", "wallets.json.tmp.PID.N" and the like,
// "qvmsg_MS_PID_N.txt", "qv_PURPOSE_PID_NS_N.tmp"), else none.
std::optional<std::uint32_t> temp_file_writer(std::string_view name);

// Removes, in each folder, the files with such a name that are regular files
// of this user (links and other owners' files are left alone) and whose
// writer no longer runs. Returns what was removed.
std::vector<std::filesystem::path> remove_leftover_temp_files(
    const std::vector<std::filesystem::path>& folders);

// The restoring process's id when `name` is a folder a restore of the data
// directory `data_dir_name` extracts into ("<name>.restoring-STAMP-PID-N",
// STAMP as "%Y-%m-%d-%H%M%S"); 0 for "<name>.restoring-STAMP-N", the form
// of earlier versions that names no process; else none.
std::optional<std::uint32_t> restoring_folder_owner(std::string_view name,
                                                    std::string_view data_dir_name);

// Removes, beside `data_dir`, the restore folders of this user (never a link,
// nor through one) whose restore no longer runs. A folder that names no
// process goes only when `other_runs_of_ours()` (asked once, when one is
// met) is false: no other run of the program could still be writing it.
// Returns what was removed.
std::vector<std::filesystem::path> remove_leftover_restore_folders(
    const std::filesystem::path& data_dir, const std::function<bool()>& other_runs_of_ours);

// The data directory and the staging folder, and the restore folders beside
// the data directory.
void remove_leftover_temp_files_at_start();

}  // namespace qv::startup
