#pragma once
// Finding a working engine executable and starting it as the local model
// server, with its output appended to ~/.dravik/ollama/server.log.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::memory_engine {

// The engine's executable file name, in every place it is looked for.
inline constexpr const char* kExecutable = "ollama";

// ~/.dravik/ollama (computed, not created), or the memory error
// `home_unavailable` of area `install`.
Result<std::filesystem::path> ollama_home_dir();

// The places looked at, in order of preference: the managed copy (only while
// its completion marker is there), the older managed layout, the usual
// system folders, then each folder of PATH.
std::vector<std::filesystem::path> ollama_candidates();

// Whether `--version` of the file at `path` ends with 0 within `limit`. A
// run that is still going then is killed.
bool ollama_binary_runs(const std::filesystem::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// The first candidate that runs, or none.
std::optional<std::filesystem::path> find_ollama_executable();

struct EngineStartOptions {
    std::chrono::milliseconds readiness = std::chrono::seconds(45);
    std::chrono::milliseconds poll = std::chrono::milliseconds(500);
};

// "already_running" or "started", or a memory error.
Result<std::string> ensure_ollama_running(const EngineStartOptions& options = {});

}  // namespace qv::memory_engine
