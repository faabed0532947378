#include "backend/tracked_children.hpp"

#include <mutex>
#include <set>

namespace qv::backend {
namespace {

struct TrackedSet {
    std::mutex mu;
    std::set<std::uint32_t> ids;
};

// Never destroyed: reader threads of children may still untrack one while
// the process runs its exit handlers.
TrackedSet& tracked() {
    static TrackedSet* set = new TrackedSet;
    return *set;
}

}  // namespace

void track_child_process(std::uint32_t pid) {
    auto& t = tracked();
    std::lock_guard lock(t.mu);
    t.ids.insert(pid);
}

void untrack_child_process(std::uint32_t pid) {
    auto& t = tracked();
    std::lock_guard lock(t.mu);
    t.ids.erase(pid);
}

std::vector<std::uint32_t> tracked_child_processes() {
    auto& t = tracked();
    std::lock_guard lock(t.mu);
    return {t.ids.begin(), t.ids.end()};
}

void clear_tracked_child_processes() {
    auto& t = tracked();
    std::lock_guard lock(t.mu);
    t.ids.clear();
}

}  // namespace qv::backend
