/*
 * Keeps one process-wide callback behind a mutex; a notice copies it under the lock and calls the
 * copy after release, so the callback may itself install another.
 */
#include "backend/bridge_notice.hpp"

#include <mutex>

namespace qv::backend {
namespace {

std::mutex g_mu;
HistoryNotifier g_notifier;

}  // namespace

void set_history_notifier(HistoryNotifier notifier) {
    std::lock_guard lock(g_mu);
    g_notifier = std::move(notifier);
}

void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id) {
    HistoryNotifier notifier;
    {
        std::lock_guard lock(g_mu);
        notifier = g_notifier;
    }
    if (notifier) notifier(project_id, topic_id);
}

}  // namespace qv::backend
