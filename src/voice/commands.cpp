// Page commands of the voice module.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "voice/dictation.hpp"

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
}

}  // namespace qv::voice
