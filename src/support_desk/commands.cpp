// The support desk's page commands and the support voice lease. The four
// backend commands check their text's size, run the operation on the blocking
// pool and answer its JSON document as it came; speech and dictation run
// their blocking parts there too. No command keeps state between calls.
#include <exception>
#include <string>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "support_desk/support_desk.hpp"
#include "voice/dictation.hpp"
#include "voice/model_download.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/voice_previews.hpp"

namespace qv::support_desk {
namespace {

using router::Answer;
using router::Invocation;
using router::Json;

// The blocking job's result, or `interrupted` when the job itself failed.
template <class F>
auto on_blocking_pool(const char* interrupted, F fn) -> decltype(fn()) {
    try {
        return runtime::run_blocking(std::move(fn)).get();
    } catch (...) {
        return err(interrupted);
    }
}

Result<Answer> document(Result<std::string> reply) {
    if (!reply) return std::move(reply).take_error();
    return Answer::text(std::move(reply).value());
}

Result<void> check_bytes(const std::string& text, std::size_t limit, const char* too_long) {
    if (text.size() > limit) return err(too_long);
    return {};
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("support_desk_ask", router::Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(std::string question, inv.arg<std::string>("questionJson"));
        QV_TRY(check_bytes(question, kQuestionMaxBytes, "Support question is too long"));
        return document(on_blocking_pool("Support Desk request interrupted",
                                         [question] { return ask_support_desk(question); }));
    });
    t.add("support_desk_history", router::Kind::Async, [](Invocation&) -> Result<Answer> {
        return document(on_blocking_pool("Support Desk request interrupted",
                                         [] { return read_support_desk_history(); }));
    });
    t.add("support_desk_feedback", router::Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(std::string feedback, inv.arg<std::string>("feedbackJson"));
        QV_TRY(check_bytes(feedback, kFeedbackMaxBytes, "Support feedback is too long"));
        return document(on_blocking_pool("Support feedback interrupted",
                                         [feedback] { return send_support_feedback(feedback); }));
    });
    t.add("support_desk_insights", router::Kind::Async, [](Invocation&) -> Result<Answer> {
        return document(on_blocking_pool("Support insights interrupted",
                                         [] { return read_support_desk_insights(); }));
    });
    t.add("support_desk_speech", router::Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(std::string text, inv.arg<std::string>("text"));
        QV_TRY(check_speech_text(text));
        QV_TRY_ASSIGN(Json speech, on_blocking_pool("Support speech interrupted", [text] {
                          return voice::synthesize_support_speech(text);
                      }));
        return Answer(std::move(speech));
    });
    t.add("support_desk_transcribe", router::Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(std::string pcm_base64, inv.arg<std::string>("pcmBase64"));
        QV_TRY_ASSIGN(std::string pcm, decode_dictation_clip(pcm_base64));
        // The model check runs in this task: one download at a time, and its
        // own failure text is not shown.
        auto model = voice::ensure_speech_model();
        if (!model) return err("The on-device speech model is unavailable");
        QV_TRY_ASSIGN(std::string text, on_blocking_pool("Support dictation interrupted", [pcm, path = model->string()] {
                          return voice::run_support_dictation_job(pcm, path);
                      }));
        return Answer(Json(std::move(text)));
    });
    t.add("support_desk_voice_active", router::Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(std::string session_id, inv.arg<std::string>("sessionId"));
        QV_TRY_ASSIGN(bool active, inv.arg<bool>("active"));
        QV_TRY(voice::set_support_voice_session(inv.window(), session_id, active));
        return Answer(Json(nullptr));
    });
}

}  // namespace qv::support_desk
