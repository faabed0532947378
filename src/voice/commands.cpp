// Page commands of the voice module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "voice/assistant.hpp"
#include "voice/audio_playback.hpp"
#include "voice/dictation.hpp"
#include "voice/speech_output.hpp"
#include "voice/voice_previews.hpp"

namespace qv::voice {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// The reply of the commands that cannot do anything useful without an application. The others pass
// a null app on, or succeed without doing anything.
constexpr const char* kNoApp = "The voice assistant runs only inside the application";

}  // namespace

// Each handler reads its arguments before it looks for the app, so a bad argument is reported
// ahead of a missing application. A handler's error goes back as the command's result, and
// commands with nothing to return answer JSON null.
void register_commands(router::CommandTable& t) {
    t.add("transcribe_remote_dictation", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto business_id, inv.arg<std::string>("businessId"));
        QV_TRY_ASSIGN(auto expected, inv.arg<std::string>("expectedBinding"));
        QV_TRY_ASSIGN(auto pcm, inv.arg<std::string>("pcmBase64"));
        // The recording travels as Base64 text and is decoded, measured and checked inside this
        // call; the handler itself looks at none of it.
        QV_TRY_ASSIGN(std::string text, transcribe_remote_dictation(business_id, expected, pcm));
        return Json(std::move(text));
    });

    t.add("start_voice_recognition", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto wake_word, inv.arg<std::string>("wakeWord"));
        QV_TRY_ASSIGN(auto skip_wake, inv.opt<bool>("skipWake"));
        // Must come before inv.app() and inv.state below, which are used here only once an
        // application is known to exist.
        if (!inv.has_app()) return err(kNoApp);
        app::App* app = &inv.app();
        VoiceState& state = inv.state<VoiceState>();
        // The lambda borrows the state, the wake word and the flag by reference. That holds
        // because await_blocking hands back the finished result, so this frame outlives the work;
        // a call that returned early would leave the references dangling.
        return router::as_null(runtime::await_blocking("Failed to start voice: ", [&] {
            return start_voice_recognition(app, state, wake_word, skip_wake);
        }));
    });
    t.add("stop_voice_recognition", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // Stopping without an application is a success with nothing to stop, unlike starting,
        // which is an error.
        if (inv.has_app()) stop_voice_recognition(inv.state<VoiceState>());
        return Json(nullptr);
    });
    t.add("set_voice_awake", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(bool awake, inv.arg<bool>("awake"));
        if (!inv.has_app()) return err(kNoApp);
        set_voice_awake(&inv.app(), inv.state<VoiceState>(), awake);
        return Json(nullptr);
    });
    t.add("set_ptt_mode", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(bool enabled, inv.arg<bool>("enabled"));
        // Push-to-talk can be switched without an application: the null pointer goes on to
        // set_ptt_mode instead of ending the command.
        set_ptt_mode(inv.has_app() ? &inv.app() : nullptr, enabled);
        return Json(nullptr);
    });
    t.add("speak_greeting", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
        QV_TRY_ASSIGN(auto voice_id, inv.opt<std::string>("voiceId"));
        if (!inv.has_app()) return err(kNoApp);
        speak_greeting(&inv.app(), inv.state<VoiceState>(), text, voice_id);
        return Json(nullptr);
    });
    t.add("stop_speaking", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // The emitter is built from a null app when there is none, so the stop request still
        // reaches the playback code.
        stop_speech_playback(app_emitter(inv.has_app() ? &inv.app() : nullptr));
        return Json(nullptr);
    });
    t.add("speak_guide", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
        return router::as_null(speak_guide(app_emitter(inv.has_app() ? &inv.app() : nullptr), text));
    });
    t.add("preview_voice", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto voice_id, inv.arg<std::string>("voiceId"));
        QV_TRY_ASSIGN(auto text, inv.arg<std::string>("text"));
        // Needs neither the application nor the voice state. It is registered as Sync yet takes
        // long, hence the queue assigned to it below, which must name the command exactly as it is
        // registered here.
        QV_TRY_ASSIGN(std::string played, preview_voice(voice_id, text));
        return Json(std::move(played));
    });
    // A preview waits for its synthesis and playback: off the window's loop.
    t.set_dispatch({"preview_voice"}, router::queues::speech_output());
}

}  // namespace qv::voice
