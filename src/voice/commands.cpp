// Page commands of the voice module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "voice/audio_playback.hpp"
#include "voice/dictation.hpp"
#include "voice/speech_output.hpp"
#include "voice/voice_previews.hpp"

namespace qv::voice {

void register_commands(router::CommandTable& t) {
    t.add("transcribe_remote_dictation", router::Kind::Async,
          [](router::Invocation& inv) -> Result<router::Json> {
              QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
              QV_TRY_ASSIGN(auto expected, inv.arg<std::string>("expectedBinding"));
              QV_TRY_ASSIGN(auto pcm, inv.arg<std::string>("pcmBase64"));
              QV_TRY_ASSIGN(std::string text, transcribe_remote_dictation(business_id, expected, pcm));
              return router::Json(std::move(text));
          });
    t.add("stop_speaking", router::Kind::Sync, [](router::Invocation& inv) -> Result<router::Json> {
        stop_speech_playback(app_emitter(inv.has_app() ? &inv.app() : nullptr));
        return router::Json(nullptr);
    });
    t.add("speak_guide", router::Kind::Sync, [](router::Invocation& inv) -> Result<router::Json> {
        QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
        return router::as_null(speak_guide(app_emitter(inv.has_app() ? &inv.app() : nullptr), text));
    });
    t.add("preview_voice", router::Kind::Sync, [](router::Invocation& inv) -> Result<router::Json> {
        QV_TRY_ASSIGN(auto voice_id, inv.arg<std::string>("voiceId"));
        QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
        QV_TRY_ASSIGN(std::string played, preview_voice(voice_id, text));
        return router::Json(std::move(played));
    });
}

}  // namespace qv::voice
