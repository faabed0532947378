#pragma once
// Managed state of the embedded terminal: the sending end of the running
// shell's input queue and the handle of that shell, each behind its own
// lock. Created empty (no terminal); only the terminal commands touch it.
#include <memory>
#include <mutex>
#include <optional>

#include "backend/off_thread.hpp"

namespace qv::platform {
class PtyChild;
}

namespace qv::terminal {

struct TerminalState {
    std::mutex input_mutex;
    std::optional<off_thread::TextChannel::Sender> input_sender;
    // A handle, not an id: a shell that ended long ago cannot be confused
    // with a process that took its id since.
    std::mutex child_mutex;
    std::shared_ptr<platform::PtyChild> child;
};

}  // namespace qv::terminal
