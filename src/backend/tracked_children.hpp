#pragma once
// The process-wide set of backend children that may still be running. The
// one-shot runs and the worker lanes add a child's id right after starting it
// and remove it once they have seen it end, so the exit cleanup never kills
// an id the system has since handed to an unrelated process.
//
// The set's lock is held for one insertion, removal, copy or clearing only;
// callers holding a lane lock take it after that lock, never before.
#include <cstdint>
#include <vector>

namespace qv::backend {

void track_child_process(std::uint32_t pid);
// An id that is not in the set is no error.
void untrack_child_process(std::uint32_t pid);

// For the exit cleanup: a copy of the ids, and emptying the set.
std::vector<std::uint32_t> tracked_child_processes();
void clear_tracked_child_processes();

}  // namespace qv::backend
