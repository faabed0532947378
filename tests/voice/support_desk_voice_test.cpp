// The support desk's spoken answers and dictation through the real router:
// the stand-in edge_tts for speech, the real recogniser with a generated
// model for dictation.
#include <gtest/gtest.h>

#include "app/router.hpp"
#include "roster/images.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/fake_reply.hpp"  // joins the task pools before the leak check
#include "voice/model_paths.hpp"
#include "voice/speech_support.hpp"
#include "voice/voice_support.hpp"

namespace qv::voice {
namespace {

using nlohmann::json;

testing::CommandReply call(const std::string& name, json args) {
    return testing::call_command(router::command_table(), name, std::move(args));
}

// A refusal carries its sentence as a plain JSON string, so the text is compared as JSON.
void expect_refused(const testing::CommandReply& r, const std::string& sentence) {
    EXPECT_FALSE(r.ok) << r.value;
    EXPECT_EQ(r.value, json(sentence));
}

class SupportDeskSpeech : public ::testing::Test {
  protected:
    // Built anew for each test, so the recorded runs start empty and can be counted exactly.
    testing::SpeechSandbox box_;
};

TEST_F(SupportDeskSpeech, SpokenAsSentEvenWhenItLooksLikeAnOption) {
    box_.env().set("FAKE_EDGE_TTS_BYTES", "500");
    // Spaces and the newline must reach the synthesiser untouched, although a text made only of
    // them is refused.
    for (const std::string text : {"--help me", "-", "  spaces kept \n"}) {
        auto r = call("support_desk_speech", {{"text", text}});
        ASSERT_TRUE(r.ok) << text << ": " << r.value;
        EXPECT_EQ(r.value, json({{"audioBase64", roster::base64_encode(std::string(500, '\xff'))},
                                 {"mimeType", "audio/mpeg"}}));
    }
    auto runs = box_.edge_runs();
    ASSERT_EQ(runs.size(), 3u);
    // Only the first six arguments are compared; the output path follows them. Joining the text to
    // "--text=" keeps "--help me" from being read as an option.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 6),
              (std::vector<std::string>{"--voice", "en-US-JennyNeural", "--rate", "+5%", "--text=--help me",
                                        "--write-media"}));
    EXPECT_EQ(runs[1][4], "--text=-");
    EXPECT_EQ(runs[2][4], "--text=  spaces kept \n");
    // The audio is returned inline, so no speech file may remain after the calls.
    EXPECT_TRUE(box_.speech_files().empty());
    // Padding shows when the length needs it.
    box_.env().set("FAKE_EDGE_TTS_BYTES", "101");
    auto padded = call("support_desk_speech", {{"text", "Hi"}});
    ASSERT_TRUE(padded.ok) << padded.value;
    // 101 bytes are 33 groups of three, or 132 characters, plus two bytes of 0xff, which encode as
    // "//8=".
    EXPECT_EQ(padded.value["audioBase64"].get<std::string>().substr(132), "//8=");
}

TEST_F(SupportDeskSpeech, RefusalsAndTheSpeechOutputsOwnFailure) {
    // Blank text shares its sentence with text that is too long.
    expect_refused(call("support_desk_speech", {{"text", " \n "}}), "Support voice opening is too long");
    expect_refused(call("support_desk_speech", {{"text", std::string(1001, 'a')}}), "Support voice opening is too long");
    // Both refusals came before any synthesiser run.
    EXPECT_TRUE(box_.edge_runs().empty());

    box_.env().set("FAKE_EDGE_TTS_FAIL_VOICES", "en-US-JennyNeural");
    expect_refused(call("support_desk_speech", {{"text", "Hello"}}),
                   "Support voice could not be generated. The written answer is available.");
    // The failing voice has to be cleared, or the next call would stop at the same error and never
    // reach the size check. A run that succeeds with 50 bytes gets its own sentence, while 101
    // bytes were accepted above.
    box_.env().set("FAKE_EDGE_TTS_FAIL_VOICES", std::nullopt);
    box_.env().set("FAKE_EDGE_TTS_BYTES", "50");
    expect_refused(call("support_desk_speech", {{"text", "Hello"}}), "Invalid support audio");
}

class SupportDeskDictation : public ::testing::Test {
  protected:
    testing::TempHome home_;
};

TEST_F(SupportDeskDictation, KnownTranscriptAndDigitalSilence) {
    // The model's text starts with a space, and the expected reply shows that it is trimmed.
    testing::place_generated_model(home_, {.text = " Reset my password"});
    auto r = call("support_desk_transcribe", {{"pcmBase64", roster::base64_encode(testing::noise_pcm16(1.0))}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json("Reset my password"));
    // Silence passes every size check; the recogniser's own sentence is not shown.
    expect_refused(call("support_desk_transcribe", {{"pcmBase64", roster::base64_encode(std::string(32000, '\0'))}}),
                   "No usable speech was recognized");
}

TEST_F(SupportDeskDictation, AModelThatCannotBeHadIsUnavailable) {
    const std::string clip = roster::base64_encode(testing::noise_pcm16(0.5));
    // No source set, then a source whose download fails.
    expect_refused(call("support_desk_transcribe", {{"pcmBase64", clip}}), "The on-device speech model is unavailable");
    // Nothing is expected to listen on this loopback port, so the download fails without leaving
    // the machine.
    testing::set_model_source(home_, "https://127.0.0.1:1/ggml-small.en.bin", std::string(64, 'a'));
    expect_refused(call("support_desk_transcribe", {{"pcmBase64", clip}}), "The on-device speech model is unavailable");
    // A failed download must leave nothing at the model's path, where a later call could take it
    // for a usable model.
    EXPECT_FALSE(std::filesystem::exists(speech_model_path()));
    // The clip's checks come before the model.
    expect_refused(call("support_desk_transcribe", {{"pcmBase64", "TQ"}}), "Invalid dictation audio");
}

}  // namespace
}  // namespace qv::voice
