#include "voice/utterance.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "voice/transcript_filter.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

std::mutex observer_mutex;
UtteranceObserver observer;

struct InProgressGuard {
    ~InProgressGuard() { UTTERANCE_IN_PROGRESS.store(false); }
};

std::string recognise(const Utterance& u) {
    if (!u.shared_context) return {};
    std::lock_guard lock(u.shared_context->mutex);
    if (!u.shared_context->context) return {};
    auto text = run_speech_recognizer(*u.shared_context->context, u.samples, u.sample_rate);
    if (!text) {
        spdlog::warn("[quorvel::voice] Speech recognition failed: {}", text.error());
        return {};
    }
    return filter_transcript(*text);
}

}  // namespace

void set_utterance_observer(UtteranceObserver fn) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(fn);
}

void process_voice_utterance(Utterance u) {
    InProgressGuard guard;
    std::string transcript;
    try {
        transcript = recognise(u);
    } catch (const std::exception& e) {
        spdlog::error("[quorvel::voice] Utterance handling failed: {}", e.what());
    }
    UtteranceObserver seen;
    {
        std::lock_guard lock(observer_mutex);
        seen = observer;
    }
    if (seen) seen(u, transcript);
}

}  // namespace qv::voice
