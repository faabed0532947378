// Which synthesiser speaks ordinary voices: edge_tts whenever a Python
// imports it, else espeak-ng (encoded by sox) into the same MP3 path and
// player. The choice is made once per process, so the tests that make it
// run in processes of their own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include "voice/speech_output.hpp"
#include "voice/speech_support.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_state.hpp"

namespace qv::voice {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The lines of `out` that begin with `start`.
std::vector<std::string> lines_starting(const std::string& out, std::string_view start) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.rfind(start, 0) == 0) found.push_back(line);
        at = end + 1;
    }
    return found;
}

TEST(OfflineVoiceChoice, VoiceIdsBecomeLocalesAndRatesWordsPerMinute) {
    const std::vector<std::pair<std::string, std::string>> voices = {
        {"en-US-ChristopherNeural", "en-us"},
        {"de-DE-KatjaNeural", "de-de"},
        {"fil-PH-AngeloNeural", "fil-ph"},
        {"zh-CN-shaanxi-XiaoniNeural", "zh-cn"},
        {"en", "en"},
        {"Rachel", ""},
        {"e-US-x", ""},
        {"", ""},
        {"-v-x", ""},
        {"en-1A-x", "en"},
    };
    for (const auto& [id, want] : voices) EXPECT_EQ(espeak_voice(id), want) << id;
    const std::vector<std::pair<std::string, int>> rates = {
        {"+15%", 201}, {"+5%", 183},   {"+0%", 175},        {"-10%", 157},
        {"-100%", 80}, {"+400%", 450}, {"15%", 175},        {"+x%", 175},
        {"+%", 175},   {"", 175},      {"+99999999%", 175},
    };
    for (const auto& [rate, want] : rates) EXPECT_EQ(espeak_speed(rate), want) << rate;
}

TEST(OfflineVoice, WithoutEdgeTtsTheGreetingIsSpokenByEspeakIntoTheNullSink) {
    testing::SpeechSandbox box(/*with_module=*/false);
    testing::NullSink sink;
    testing::SpeechApp app;
    app.app()->manage<VoiceState>();  // as the program's start-up does
    box.write_config({{"voiceId", "en-GB-SoniaNeural"}});

    // Nothing may stop between capturing and reading the console.
    ::testing::internal::CaptureStdout();
    sink.start_recording();
    const auto greeting = app.call("speak_greeting", {{"text", "Good morning, I am ready."}});
    const bool greeted = greeting.ok && app.wait_event("voice-state", "listening");
    const int peak = sink.stop_recording();
    // Another speech, then a premium voice whose bridge is not there: the
    // fallback voice is the offline one too.
    const bool guided = app.call("speak_guide", {{"text", "And once more."}}).ok &&
                        app.wait_event("voice-state", "listening", 2);
    const fs::path audio = box.speech_folder() / "premium.mp3";
    const bool fell_back = synthesize_speech("Falling back", "eleven:Rachel", audio);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(greeted && guided && fell_back) << greeting.value << "\n" << out;
    EXPECT_GT(peak, 500) << "nothing reached the null sink\n" << out;
    EXPECT_EQ(ordinary_synthesiser(), Synthesiser::espeak_ng);
    EXPECT_EQ(lines_starting(out, kSynthesiserLine),
              std::vector<std::string>{std::string(kSynthesiserLine) +
                                       "espeak-ng (offline voice; edge_tts is missing from the "
                                       "private Python and from python3 and python on PATH)"})
        << out;
    EXPECT_EQ(out.find(std::string(kEdgeTtsMissingText)), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "✅ Audio generated, playing..."), 2u) << out;
    EXPECT_NE(out.find("✅ Edge-TTS fallback succeeded"), std::string::npos) << out;
    // An MP3 (its frame sync or an ID3 tag), which the player took.
    const std::string head = testing::read_file(audio).substr(0, 3);
    EXPECT_TRUE(head == "ID3" || (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff))
        << "not an MP3";
    for (const auto& [name, payload] : app.events()) EXPECT_NE(name, "tts-setup-error") << payload;
    EXPECT_TRUE(box.edge_runs().empty());
    // The WAVs went; the MP3 kept here is ours.
    fs::remove(audio);
    EXPECT_TRUE(testing::eventually([&] { return box.speech_files().empty(); }));
}

TEST(OfflineVoice, EdgeTtsStaysFirstWhenItImports) {
    testing::SpeechSandbox box;
    const fs::path audio = box.speech_folder() / "spoken.mp3";
    fs::create_directories(box.speech_folder());
    ASSERT_TRUE(platform::find_in_path("espeak-ng").has_value());
    ::testing::internal::CaptureStdout();
    const bool made = synthesize_speech("One", "en-US-AriaNeural", audio) &&
                      synthesize_speech("Two", "en-US-AriaNeural", audio);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(made) << out;
    EXPECT_EQ(ordinary_synthesiser(), Synthesiser::edge_tts);
    EXPECT_EQ(lines_starting(out, kSynthesiserLine),
              std::vector<std::string>{std::string(kSynthesiserLine) + "edge_tts under " +
                                       *find_private_python()})
        << out;
    EXPECT_EQ(box.edge_runs().size(), 2u);
    EXPECT_EQ(testing::read_file(audio), testing::read_file(testing::short_mp3()));
}

}  // namespace
}  // namespace qv::voice
