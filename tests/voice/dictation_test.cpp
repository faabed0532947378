// Dictation through the real router, the real recogniser and a generated model.
#include <gtest/gtest.h>

#include <thread>

#include "accounts/verified_account.hpp"
#include "app/router.hpp"
#include "roster/images.hpp"
#include "tools/support/command_call.hpp"
#include "voice/dictation.hpp"
#include "voice/model_paths.hpp"
#include "voice/voice_support.hpp"

namespace qv::voice {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;

std::string b64(const std::string& bytes) { return roster::base64_encode(bytes); }

// Each test has its own home for connections and models. The recognised hook and the verified
// account outlive a test, so TearDown resets both; the hooks set below also capture locals that
// are gone by then.
class Dictation : public ::testing::Test {
  protected:
    void TearDown() override {
        set_dictation_recognized_hook(nullptr);
        (void)accounts::reset_verified_account();
    }

    // Goes through the router by command name, so argument checks and the JSON reply are exercised
    // as well as the job itself.
    testing::CommandReply dictate(const std::string& pcm_base64, const std::string& binding) {
        return testing::call_command(router::command_table(), "transcribe_remote_dictation",
                                     {{"businessId", "biz_1"}, {"expectedBinding", binding}, {"pcmBase64", pcm_base64}});
    }
    // Compares the complete sentence, since that text is what the caller receives as the error
    // value.
    void expect_refused(const testing::CommandReply& r, const std::string& sentence) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, json(sentence));
    }

    TempHome home;
};

// Each byte string has exactly one accepted spelling. In "TR==" the R is 010001: its first two
// bits complete the M, and the last four, 0001, must be zero. A lenient decoder would read it as
// "M", just like "TQ==".
TEST(DictationBase64, StrictStandardAlphabetWithCanonicalPadding) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"TQ", std::nullopt},      // padding missing
        {"TQ=", std::nullopt},     // padding short
        {"TR==", std::nullopt},    // non-zero trailing bits
        {"TWF=", std::nullopt},    // non-zero trailing bits
        {"TQ==TWFu", std::nullopt},  // padding inside
        {"T===", std::nullopt},
        {"-_-_", std::nullopt},    // URL alphabet
        {"TW Fu", std::nullopt},
        {"TWFu\n", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_base64_strict(in), out) << in;
}

TEST(DictationBase64, Pcm16IsLittleEndianSignedOver32768) {
    // The length is given because the data holds zero bytes, which would end a plain C string. The
    // pair ff 7f is 32767, 00 80 is -32768 and so exactly -1, and 00 40 is 16384, or 0.5.
    const std::string pcm("\x00\x00\xff\x7f\x00\x80\xff\xff\x00\x40", 10);
    EXPECT_EQ(pcm16_to_f32(pcm), (std::vector<float>{0.0f, 32767 / 32768.0f, -1.0f, -1 / 32768.0f, 0.5f}));
}

TEST_F(Dictation, NoiseClipTranscribesEndToEnd) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    // The generated model's text starts with a space, and the expected replies show that it is
    // trimmed.
    testing::place_generated_model(home, {.text = " Order more coffee beans"});
    // 20 s is the longest clip taken.
    for (double seconds : {20.0, 1.0}) {
        const std::string pcm = testing::noise_pcm16(seconds);
        auto r = dictate(b64(pcm), binding);
        EXPECT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, json("Order more coffee beans")) << seconds;
    }
    // 0.1 s, the shortest, passes every check and reaches the recogniser,
    // which makes nothing of so short a clip.
    ::testing::internal::CaptureStdout();
    // Success of the length and level checks shows in the console line: the empty transcript was
    // filtered after recognition, not refused before it.
    expect_refused(dictate(b64(testing::noise_pcm16(0.1)), binding), "No usable speech was recognized. Try again.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🚫 Filtered too-short transcript: ''\n");
}

TEST_F(Dictation, RefusalsBeforeRecognition) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    // A usable model is in place, so none of these refusals can come from a missing one.
    testing::place_generated_model(home);
    const std::string noise = testing::noise_pcm16(1.0);
    struct Case {
        std::string name, pcm_base64, binding, sentence;
    };
    // The limits meet at 20 s. 640000 bytes of PCM encode to 853336 characters, so 853337 is
    // refused by length alone. 640002 bytes also encode to 853336, pass that check and are caught
    // by the PCM limit. At the short end 3200 bytes are 0.1 s: 3198 is one sample less, and 3201
    // is not a whole number of samples.
    const std::vector<Case> cases = {
        {"too long", std::string(853337, 'A'), binding, "Dictation recording is too long"},
        {"longest Base64 passes the length check", std::string(853336, '!'), binding, "Invalid dictation audio"},
        {"not Base64", "%%%%", binding, "Invalid dictation audio"},
        {"too short", b64(noise.substr(0, 3198)), binding, "Record between 0.1 and 20 seconds of speech"},
        {"odd", b64(noise.substr(0, 3201)), binding, "Record between 0.1 and 20 seconds of speech"},
        {"too long PCM", b64(std::string(640002, '\x10')), binding,
         "Record between 0.1 and 20 seconds of speech"},
        {"other binding", b64(noise), binding + " ", "Business connection changed; record your message again"},
        {"silence", b64(std::string(32000, '\0')), binding,
         "No clear speech was captured. Check the microphone and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(dictate(c.pcm_base64, c.binding), c.sentence);
    }
}

// Each step breaks one condition and restores it before the next, so each sentence has a single
// cause.
TEST_F(Dictation, InspectionSentencesReachThePage) {
    const std::string noise = b64(testing::noise_pcm16(0.5));
    // No saved connection: the binding is null, which matches nothing.
    expect_refused(dictate(noise, "null"), "Business connection changed; record your message again");
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    const fs::path pilots = home.data_dir() / "workspace-pilots";

    // The marker file counts by its presence, as it has no content.
    testing::write_file(pilots / "biz_1.disconnected", "");
    expect_refused(dictate(noise, binding),
                   "This computer is disconnected from the shared business. Reconnect from Team Administration.");
    // Left in place, the marker would still be a reason to refuse when the account is tested next.
    fs::remove(pilots / "biz_1.disconnected");

    (void)accounts::reset_verified_account();
    expect_refused(dictate(noise, binding), std::string(accounts::kSignInRequired));
    // Signing in again leaves the connection file as the only thing wrong in the last step.
    testing::sign_in_verified("acct_1");

    // This comes last because it overwrites the saved connection. The text is valid JSON but lacks
    // everything except the business id.
    testing::write_file(pilots / "biz_1.json", "{\"businessId\":\"biz_1\"}");
    expect_refused(dictate(noise, binding), "Saved connection is invalid");
}

TEST_F(Dictation, ModelThatCannotBePrepared) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    // No model on disk and no source configured.
    expect_refused(dictate(b64(testing::noise_pcm16(0.5)), binding),
                   "The on-device speech model could not be prepared. Check the connection and available "
                   "disk space.");
}

// A file with the expected name is enough to get past preparation, so the failure comes from
// loading it and the sentence names its path.
TEST_F(Dictation, UnloadableModelGivesTheLoadSentence) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    testing::write_file(testing::model_folder(home) / "ggml-small.en.bin", "not a model");
    expect_refused(dictate(b64(testing::noise_pcm16(0.5)), binding),
                   "Failed to load speech model " + speech_model_path().string());
}

// Without its weights the file gets a different sentence from one that is no model at all, so a
// cut-off copy can be told apart.
TEST_F(Dictation, ModelCutBeforeItsWeightsIsRefusedAsIncomplete) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    testing::place_generated_model(home, {.with_tensors = false});
    expect_refused(dictate(b64(testing::noise_pcm16(0.5)), binding),
                   "The speech model " + speech_model_path().string() +
                       " is incomplete: it holds no model weights");
}

// The model does produce words here, but the transcript filter rejects them, and the caller sees
// the same sentence as for an empty result.
TEST_F(Dictation, FilteredTranscriptIsNoUsableSpeech) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    testing::place_generated_model(home, {.text = " Thank you for watching"});
    expect_refused(dictate(b64(testing::noise_pcm16(0.5)), binding), "No usable speech was recognized. Try again.");
}

TEST_F(Dictation, BindingChangedWhileRecognisingDiscardsTheTranscript) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    testing::place_generated_model(home);
    // The hook runs once recognition is done but before the reply. Saving the connection under
    // another name changes its binding, so the check made after recognition no longer matches and
    // the finished text is withheld.
    set_dictation_recognized_hook([&] { testing::save_member_connection(home, "biz_1", "acct_1", "Renamed shop"); });
    expect_refused(dictate(b64(testing::noise_pcm16(0.5)), binding),
                   "Business connection changed; the transcript was discarded");
}

TEST_F(Dictation, SecondDictationDuringOneFailsAtOnce) {
    const std::string binding = testing::save_member_connection(home, "biz_1", "acct_1");
    testing::place_generated_model(home, {.text = " First clip wins"});
    const std::string pcm = testing::noise_pcm16(0.5);
    // Filled in by the other thread and read after the dictation returns, which is after the join.
    Result<std::string> remote = err(""), support = err(""), silent = err("");
    // The hook runs inside the first job, so the slot is taken for as long as the hook lasts.
    set_dictation_recognized_hook([&] {
        // Another thread while the first clip still holds the dictation slot.
        std::thread other([&] {
            remote = run_dictation_job(pcm, speech_model_path().string());
            support = run_support_dictation_job(pcm, speech_model_path().string());
            // The level check comes before the slot: a silent clip is refused as such.
            silent = run_dictation_job(std::string(3200, '\0'), speech_model_path().string());
        });
        // Joining here keeps the first job in place until all three calls have returned. It also
        // requires them to fail at once: a job that waited for the slot would wait for the first
        // one, which cannot go on before this join ends.
        other.join();
    });
    auto r = dictate(b64(pcm), binding);
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json("First clip wins"));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), "Dictation is still processing on this device");
    ASSERT_FALSE(support);
    // The support job folds the busy case into its single sentence, where the remote job names the
    // cause.
    EXPECT_EQ(support.error(), "No usable speech was recognized");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "No clear speech was captured. Check the microphone and try again.");
}

TEST_F(Dictation, SupportJobAnswersTextOrItsOneSentence) {
    testing::place_generated_model(home, {.text = " My printer is offline"});
    const std::string path = speech_model_path().string();
    auto ok = run_support_dictation_job(testing::noise_pcm16(0.5), path);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "My printer is offline");
    // 100 bytes are under the 3200 needed for 0.1 s, and 6400 zero bytes are 0.2 s of silence. The
    // two causes differ, but the answer is the same.
    for (const std::string& bad : {std::string(100, 'x'), std::string(6400, '\0')}) {
        auto r = run_support_dictation_job(bad, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No usable speech was recognized");
    }
}

TEST_F(Dictation, InvalidModelPathText) {
    // The bytes ff and fe cannot occur in UTF-8, so the path is refused as text rather than
    // reported as a model that failed to load.
    auto r = run_dictation_job(testing::noise_pcm16(0.5), "/tmp/\xff\xfe.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid speech model path");
}

TEST_F(Dictation, MissingArgumentIsRejectedByTheRouter) {
    // Called directly because dictate() fills in expectedBinding each time. The reply comes from
    // the argument check and names the missing key.
    auto r = testing::call_command(router::command_table(), "transcribe_remote_dictation",
                                   {{"businessId", "biz_1"}, {"pcmBase64", ""}});
    expect_refused(r, "invalid args `expectedBinding` for command `transcribe_remote_dictation`: command "
                      "transcribe_remote_dictation missing required key expectedBinding");
}

}  // namespace
}  // namespace qv::voice
