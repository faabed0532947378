#pragma once
// The wallet tool's process check: a small `ps` script in ~/.dravik/awal-tools
// that the wallet tool and its companion find first on PATH.
#include <filesystem>
#include <optional>

namespace qv::accounting {

// Writes the script when it is missing or differs; the folder, or none when
// the folder or the file cannot be made.
std::optional<std::filesystem::path> write_awal_process_check_script();

}  // namespace qv::accounting
