#pragma once
// Managed state of the voice assistant: created with its lock free and no
// recogniser running.
#include <mutex>

namespace qv::voice {

struct VoiceState {
    std::mutex mutex;
    bool recognizer_running = false;
};

}  // namespace qv::voice
