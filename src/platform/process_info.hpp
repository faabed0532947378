#pragma once
// Facts about the running process.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv::platform {

std::uint32_t current_pid();
// Whether a process with this id exists (of any user).
bool process_exists(std::uint32_t pid);
// Full path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace qv::platform
