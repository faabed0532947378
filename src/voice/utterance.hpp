#pragma once
// The handling of one captured clip, on its own thread: recognition with the
// start's shared model and the transcript filter. UTTERANCE_IN_PROGRESS is
// cleared when it ends, however it ends, so the next clip can follow.
#include <functional>
#include <string>

#include "voice/capture.hpp"

namespace qv::voice {

void process_voice_utterance(Utterance utterance);

// Test seam: sees every clip this handler takes and the filtered
// transcript (empty when nothing usable was heard). Empty: nothing.
using UtteranceObserver = std::function<void(const Utterance&, const std::string& transcript)>;
void set_utterance_observer(UtteranceObserver observer);

}  // namespace qv::voice
