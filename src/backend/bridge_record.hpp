#pragma once
// Which bridge this program started, kept in the data directory as
// `bridge-process.json`: the bridge's pid and start time and those of the
// program that started it. A program killed outright cannot stop its bridge;
// the next start reads the record and ends a bridge whose program is gone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::bridge {

struct BridgeRecord {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint32_t owner_pid = 0;
    std::uint64_t owner_start_time = 0;
};

std::filesystem::path bridge_record_path();
// None when the record is missing or does not read as one.
std::optional<BridgeRecord> read_bridge_record();
// Records the bridge `pid` that this program has just started. A failure is
// only said on standard error: without the record a bridge left behind by a
// kill is not replaced, nothing else.
void record_bridge_process(std::uint32_t pid);
// Removes the record when it names `pid`.
void forget_bridge_process(std::uint32_t pid);

// Ends the recorded bridge when it still runs as a `bridge-server` of the
// backend script `script` and the program that recorded it has gone, and
// waits until it has ended. Answers the pid of the bridge it ended.
std::optional<std::uint32_t> end_orphaned_bridge(const std::string& script);

}  // namespace qv::bridge
