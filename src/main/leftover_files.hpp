#pragma once
// Temporary files our own writers leave behind when the process is killed in
// the middle of a write: the temporaries of the settings and state files in
// the data directory (config, personality and profile, wallets, businesses,
// trading limits, calendar entries) and the staging files that hold chat
// text. Removed at start-up once their owning process is gone.
#include <cstdint>
#include <filesystem>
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

// The data directory and the staging folder.
void remove_leftover_temp_files_at_start();

}  // namespace qv::startup
