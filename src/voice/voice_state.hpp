#pragma once
// Managed state of the voice assistant: one lock-guarded slot holding the
// running recogniser or nothing. The lock is held only to take out or put in
// a recogniser and for short steps on it, never across a download or a model
// load.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voice/recognizer.hpp"

namespace qv::app {
class App;
}
namespace qv::platform {
class AudioCaptureStream;
}

namespace qv::voice {

using VoiceClock = std::chrono::steady_clock;

// A value behind its own small lock, shared by reference count between the
// recogniser, its capture callback and the threads it starts.
template <class T>
class SharedCell {
  public:
    explicit SharedCell(T value) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

using SharedFlag = std::shared_ptr<SharedCell<bool>>;
using SharedTime = std::shared_ptr<SharedCell<VoiceClock::time_point>>;

// The loaded model of one start, shared by all its utterance threads.
struct SharedContext {
    std::mutex mutex;
    std::optional<SpeechContext> context;
};

struct CaptureState;

struct VoiceRecognizer {
    app::App* app = nullptr;  // events; may be null in tools without a page
    std::string wake_word;
    SharedFlag running;
    SharedFlag awake;
    SharedTime last_activity;
    std::optional<SpeechContext> context;  // until the capture state takes it
    std::shared_ptr<CaptureState> capture;
    // The microphone stream of this recogniser; closed when it is stopped
    // or dropped, so a replaced recogniser never keeps the device busy.
    std::unique_ptr<platform::AudioCaptureStream> stream;

    VoiceRecognizer();
    ~VoiceRecognizer();
    VoiceRecognizer(const VoiceRecognizer&) = delete;
    VoiceRecognizer& operator=(const VoiceRecognizer&) = delete;
};

struct VoiceState {
    std::mutex mutex;
    std::unique_ptr<VoiceRecognizer> recognizer;
};

}  // namespace qv::voice
