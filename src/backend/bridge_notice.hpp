#pragma once
// The notice to the bridge that a topic's history changed. The bridge module
// installs the sender; until then a notice goes nowhere. Returns at once: the
// sender does its work on a thread of its own and reports nothing.
#include <functional>
#include <string>

namespace qv::backend {

using HistoryNotifier =
    std::function<void(const std::string& project_id, const std::string& topic_id)>;

void set_history_notifier(HistoryNotifier notifier);
void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id);

}  // namespace qv::backend
