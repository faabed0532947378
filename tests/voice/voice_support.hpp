#pragma once
// Helpers of the voice suites: the model hub's stand-in (HTTPS on loopback
// with the test CA), the speech model settings, a saved Team connection with
// its verified owner, and the generated model in place.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tools/support/speech_model.hpp"
#include "tools/support/test_env.hpp"
#include "voice/capture.hpp"
#include "voice/voice_state.hpp"

namespace qv::testing {

// tests/tools/fake_release_server.js serving `routes` on 127.0.0.1.
class FakeHub {
  public:
    explicit FakeHub(const nlohmann::json& routes);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string url(const std::string& path) const;
    // Requests seen so far ("GET /path" lines); waits at most briefly for more.
    int requests();

  private:
    std::filesystem::path dir_;
    platform::Child child_;
    int port_ = 0;
    int seen_ = 0;
};

// A generated body as the hub streams it: "PK\x03\x04" then zeros.
std::string generated_body_sha256(std::size_t size);

// config.json of `home` with the hub address and digest (either may be empty
// to leave it out); also points the download's CA file at the test CA.
void set_model_source(const TempHome& home, const std::string& url, const std::string& sha256);

// The generated model at the main model path of `home`.
std::filesystem::path place_generated_model(const TempHome& home, const SpeechModelOptions& o = {});
std::filesystem::path model_folder(const TempHome& home);
// Names in the model folder that begin with "remote-dictation-".
int leftover_part_files(const TempHome& home);

// A member's saved connection of `business` owned by `account`, which is
// signed in as the verified Team account. Answers the connection's bindingId.
std::string save_member_connection(const TempHome& home, const std::string& business,
                                   const std::string& account, const std::string& name = "Shop");
void sign_in_verified(const std::string& account);

// The recogniser's scripted stand-in: a generated model per chosen text
// (made once), so a clip is recognised as exactly the text it is made for.
class ScriptedRecognizer {
  public:
    std::shared_ptr<voice::SharedContext> context_for(const std::string& text);
    // `seconds` of speech-level samples at 16 kHz that are heard as `text`;
    // the wake word is "Hey Tovin".
    voice::Utterance clip(const std::string& text, bool final_utterance = true, double seconds = 1.0);

  private:
    std::filesystem::path dir_ = make_temp_dir("qv-scripted-");
    std::map<std::string, std::shared_ptr<voice::SharedContext>> contexts_;
};

}  // namespace qv::testing
