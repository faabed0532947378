#pragma once
// The wallet tool's companion app: found under the local app-data folder,
// started detached when its lock file names no live instance of it, and left
// running after we exit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::accounting {

struct CompanionApp {
    std::filesystem::path executable;
    std::filesystem::path script;
};

// The first of `awal-nodejs`, `awal` under the local app-data folder that
// holds both the executable and the script.
std::optional<CompanionApp> find_awal_companion_app();

// Where the app announces its process id: `payments-mcp-ui.lock` in the
// system temp folder, or QV_AWAL_LOCK_FILE when set (tests).
std::filesystem::path awal_lock_file_path();

// The lock file's id: surrounding white space, one optional '+', then a
// decimal number that fits 32 bits; anything else is none.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

// Whether the lock file names a process of ours that runs `app`'s executable.
bool check_awal_companion_running(const CompanionApp& app);

// Succeeds once the app runs, starting it when needed. Concurrent callers
// share one launch and its outcome.
Result<void> ensure_awal_companion();

// The launch waits, shortened by tests.
struct CompanionTiming {
    std::chrono::milliseconds deadline{30000};
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds settle{10000};
};
void set_companion_timing_for_tests(CompanionTiming timing);

}  // namespace qv::accounting
