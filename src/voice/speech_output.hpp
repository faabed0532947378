#pragma once
// The assistant's voice as the rest of the voice code sees it: speak a text
// in a voice, returning as soon as speaking has started. The speech output
// installs the body at start-up.
#include <functional>
#include <string>

namespace qv::app {
class App;
}

namespace qv::voice {

using SpeakText = std::function<void(app::App* app, const std::string& text, const std::string& voice_id)>;

void speak_text(app::App* app, const std::string& text, const std::string& voice_id);

// Installs the body of speak_text (tests install a recorder).
void set_speech_output(SpeakText speak);

// The configured voice: config.json `voiceId` when it is a non-empty
// string, else "en-US-ChristopherNeural".
std::string configured_voice_id();

}  // namespace qv::voice
