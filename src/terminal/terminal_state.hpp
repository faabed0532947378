#pragma once
// Managed state of the embedded terminal: created empty (no session).
#include <mutex>

namespace qv::terminal {

struct TerminalState {
    std::mutex mutex;
};

}  // namespace qv::terminal
