#include "voice/speech_output.hpp"

#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "settings/store.hpp"

namespace qv::voice {
namespace {

std::mutex speaker_mutex;
SpeakText speaker;

}  // namespace

void set_speech_output(SpeakText speak) {
    std::lock_guard lock(speaker_mutex);
    speaker = std::move(speak);
}

void speak_text(app::App* app, const std::string& text, const std::string& voice_id) {
    SpeakText speak;
    {
        std::lock_guard lock(speaker_mutex);
        speak = speaker;
    }
    if (!speak) {
        spdlog::warn("[quorvel::voice] No speech output is installed; {} bytes not spoken", text.size());
        return;
    }
    speak(app, text, voice_id);
}

std::string configured_voice_id() {
    static const std::string kDefault = "en-US-ChristopherNeural";
    auto config = settings::load_config_value();
    if (!config || !config->is_object()) return kDefault;
    const auto it = config->find("voiceId");
    if (it == config->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return kDefault;
    return it->get<std::string>();
}

}  // namespace qv::voice
