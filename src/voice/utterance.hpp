#pragma once
// The handling of one captured clip, on its own thread: recognition with the
// start's shared model, the transcript filter, the echo drop, push-to-talk,
// and then by mode: routing while awake, waking on the name, or asking back
// when the clip only might have been meant for the assistant.
// UTTERANCE_IN_PROGRESS is cleared when it ends, however it ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "voice/audio_playback.hpp"
#include "voice/capture.hpp"

namespace qv::voice {

void process_voice_utterance(Utterance utterance);

// Test seam: sees every clip this handler takes and the filtered
// transcript (empty when nothing usable was heard). Empty: nothing.
using UtteranceObserver = std::function<void(const Utterance&, const std::string& transcript)>;
void set_utterance_observer(UtteranceObserver observer);

// Tests route to their own event sink instead of the application (empty:
// the clip's application).
void set_utterance_emitter_for_tests(EmitFn emit);

// Body of the thread beside a started assistant: ends an unanswered wake
// question after its deadline, and puts the assistant to sleep after 60 s
// without activity. Ends when `running` turns false.
void voice_idle_monitor(app::App* app, SharedFlag running, SharedFlag awake, SharedTime last_activity);
// One pass of it at `now` (tests drive the clock). False: `running` is off.
bool voice_idle_check(const EmitFn& emit, const SharedFlag& running, const SharedFlag& awake,
                      const SharedTime& last_activity, VoiceClock::time_point now);

// The first word after "**Name:**" in ~/.dravik/user-profile.md.
std::optional<std::string> user_first_name();
void speak_in_configured_voice(const EmitFn& emit, const std::string& text);

// Forgets the last routed utterance (tests).
void reset_routed_utterance();

}  // namespace qv::voice
