#pragma once
// What is due, as the backend keeps it in the data folder's
// scheduler-wake.json after every change of the jobs or of the continuous
// operations: the tick reads it instead of starting a runtime to ask.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::scheduler {

struct Wake {
    std::optional<std::int64_t> jobs_due_at;        // ms since 1970; none: no job
    bool continuous_ops = false;                    // switched on
    std::optional<std::int64_t> supervisor_due_at;  // work left running goes stale
};

inline constexpr const char* kWakeFileName = "scheduler-wake.json";

// None when the text is not the file's shape: the tick then asks the backend.
std::optional<Wake> parse_wake(std::string_view text);
// None when the file is missing or unreadable, or its text is not the shape.
std::optional<Wake> read_wake_file(const std::filesystem::path& file);
// The data folder's file.
std::optional<Wake> read_wake();

}  // namespace qv::scheduler
