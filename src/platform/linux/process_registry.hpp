#pragma once
// Shared between the spawner and the orphan reaper: which of our children
// still have an owner that will collect their exit, and which zombies the
// reaper may collect itself. A zombie is collected here only when it is
// plainly ours (a dropped child, a member of a tree we killed, or a process
// in a group one of our children leads), so children that other libraries
// in the program wait for keep their exit status.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform::detail {

// Held while a child is spawned and registered, reaped by its owner, handed
// over on drop, or reaped by the sweep.
std::mutex& registry_mutex();

// All of these expect registry_mutex() held.
void registry_add_child_locked(pid_t pid);
void registry_child_reaped_locked(pid_t pid);
void registry_child_dropped_locked(pid_t pid);
void registry_mark_doomed_locked(pid_t pid, std::uint64_t start_time);

// Starts the background reaper once and wakes it when it sleeps for want of
// children.
void notify_reaper();

// One line of /proc/<pid>/stat.
struct StatInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
    std::uint64_t start_time = 0;
};
std::optional<StatInfo> read_stat(pid_t pid);
std::vector<StatInfo> scan_stats();

std::string errno_text(int error);

}  // namespace qv::platform::detail
