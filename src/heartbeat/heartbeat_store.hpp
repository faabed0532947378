#pragma once
// Managed state of the workspace heartbeat.
#include <mutex>

namespace qv::heartbeat {

struct HeartbeatStore {
    std::mutex mutex;
};

}  // namespace qv::heartbeat
