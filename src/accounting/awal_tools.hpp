#pragma once
// The wallet tool's process check: a small `ps` script in ~/.dravik/awal-tools
// that the wallet tool and its companion find first on PATH.
#include <filesystem>
#include <optional>

#include "platform/process.hpp"

namespace qv::accounting {

// Writes the script when it is missing or differs; the folder, or none when
// the folder or the file cannot be made.
std::optional<std::filesystem::path> write_awal_process_check_script();

// The script's folder for PATHs of Node.js programs: written once per data
// folder, not again on every spawn.
std::optional<std::filesystem::path> awal_process_check_folder();

// Our environment as the wallet tool and its companion get it: PATH from
// path_with_node (this script's folder first), HOME the profile folder, and
// TEMP, TMP and TMPDIR the system temp folder.
platform::EnvList wallet_child_environment();

}  // namespace qv::accounting
