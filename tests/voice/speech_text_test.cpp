// The text and setting rules of speech output and playback.
#include <gtest/gtest.h>

#include "backend/backend_fixtures.hpp"
#include "tools/support/test_env.hpp"
#include "voice/audio_playback.hpp"
#include "voice/speech_output.hpp"
#include "voice/speech_synthesis.hpp"

namespace qv::voice {
namespace {
using nlohmann::json;

// Checks the rules that turn a reply into speech, from capping and cleaning the text to estimating
// its length, sorting voice ids and building the player and synthesiser argument lists. The text
// tests call functions on plain values and need no environment. The config test rewrites
// config.json in a temporary home before each read, so the readers must pick up a changed file on
// the next call. No program is started: command lines are compared as argument vectors.
TEST(SpeechText, CapKeepsWholeCharactersAndEndsAtTheLastSentenceMark) {
    const std::string exact(1500, 'a');
    EXPECT_EQ(cap_speech_text(exact), exact);

    // At 1602 bytes this is over the 1500-byte cap, so the cut moves back to the stop at byte
    // 1000. The result is 1001 bytes: the mark stays and the space after it goes.
    std::string with_stop = std::string(1000, 'a') + ". " + std::string(600, 'b');
    EXPECT_EQ(cap_speech_text(with_stop), std::string(1000, 'a') + ".");

    // With no sentence mark to fall back on, the cut lands exactly on the cap.
    std::string no_mark(1600, 'c');
    EXPECT_EQ(cap_speech_text(no_mark), std::string(1500, 'c'));

    // "€" (3 bytes) beginning at byte 1499 is kept whole: 1502 bytes.
    std::string multi = std::string(1499, 'd') + "\xE2\x82\xAC" + std::string(50, 'e');
    EXPECT_EQ(cap_speech_text(multi), std::string(1499, 'd') + "\xE2\x82\xAC");

    // The closing "!" sits at byte 1602, past the cap, so it cannot be the last mark. The "?" at
    // byte 1400 is, giving 1401 bytes.
    std::string question = std::string(1400, 'f') + "? " + std::string(200, 'g') + "!";
    EXPECT_EQ(cap_speech_text(question), std::string(1400, 'f') + "?");
}

// With directions true, a starred span goes with its words, but the spaces on both sides stay,
// hence the double space in "Hello  there". With false only the stars go. An unclosed star loses
// just the mark, and a CRLF pair makes one ". ", not two.
TEST(SpeechText, Cleaning) {
    struct Case {
        const char* in;
        bool directions;
        const char* out;
    } cases[] = {
        {"Hello *waves* there", true, "Hello  there"},
        {"Hello *waves* there", false, "Hello waves there"},
        {"line one\nline two", true, "line one. line two"},
        {"a\r\nb", true, "a. b"},
        {"**bold** and `code` # head", false, "bold and code  head"},
        {"**bold** and `code` # head", true, "and code  head"},
        {"say \"hi\"", true, "say 'hi'"},
        {"* * *", true, ""},
        {"* * *", false, ""},
        {"  \xE3\x80\x80 padded \xE3\x80\x80 ", true, "padded"},
        {"*unclosed direction", true, "unclosed direction"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text_for_speech(c.in, c.directions), c.out) << c.in;
}

TEST(SpeechText, DurationIsTwoThousandBytesASecond) {
    EXPECT_EQ(estimated_duration_ms(48000), 24000u);
    EXPECT_EQ(estimated_duration_ms(0), 0u);
    // Integer division drops the remainder: 3 / 2 gives 1 ms.
    EXPECT_EQ(estimated_duration_ms(3), 1u);
}

TEST(SpeechText, VoiceKinds) {
    // Prefixes match in lower case only and are stripped repeatedly, so "eleven:eleven:Rachel"
    // gives "Rachel". A bare "eleven:" still picks the kind, with an empty name.
    struct Case {
        const char* id;
        VoiceKind kind;
        const char* name;
    } cases[] = {
        {"en-US-AriaNeural", VoiceKind::ordinary, "en-US-AriaNeural"},
        {"eleven:", VoiceKind::elevenlabs, ""},
        {"eleven:Rachel", VoiceKind::elevenlabs, "Rachel"},
        {"eleven:eleven:Rachel", VoiceKind::elevenlabs, "Rachel"},
        {"azure:en-GB-Ryan", VoiceKind::azure, "en-GB-Ryan"},
        {"Eleven:Rachel", VoiceKind::ordinary, "Eleven:Rachel"},
        {"AZURE:x", VoiceKind::ordinary, "AZURE:x"},
    };
    for (const auto& c : cases) {
        auto v = classify_voice(c.id);
        EXPECT_EQ(v.kind, c.kind) << c.id;
        EXPECT_EQ(v.name, c.name) << c.id;
    }
}

TEST(SpeechSettings, VolumeEnabledAndVoiceFromConfig) {
    testing::TempHome home;
    std::filesystem::create_directories(home.data_dir());
    auto config = [&](const std::string& text) { testing::write_file(home.data_dir() / "config.json", text); };
    // Too large a value is clamped to 100, but -5 is not clamped to 0: it gets the default 100.
    // Zero is a real setting. 1e1 also gets the default, because the JSON parser reads it as a
    // floating-point number.
    struct Volume {
        const char* config;
        int volume;
    } volumes[] = {
        {R"({"audioOutputVolume":150})", 100}, {R"({"audioOutputVolume":0})", 0},
        {R"({"audioOutputVolume":37})", 37},   {R"({"audioOutputVolume":37.5})", 100},
        {R"({"audioOutputVolume":-5})", 100},  {R"({"audioOutputVolume":1e1})", 100},
        {R"({"audioOutputVolume":"50"})", 100}, {R"({})", 100},
        {"not json", 100},
    };
    for (const auto& v : volumes) {
        config(v.config);
        EXPECT_EQ(configured_output_volume(), v.volume) << v.config;
    }
    // Only the JSON literal false turns the voice off; a wrong type or a broken file leaves it on.
    struct Enabled {
        const char* config;
        bool on;
    } enabled[] = {
        {R"({"voiceEnabled":false})", false}, {R"({"voiceEnabled":true})", true},
        {R"({"voiceEnabled":"false"})", true}, {R"({"voiceEnabled":0})", true},
        {R"({})", true}, {"{bad", true},
    };
    for (const auto& e : enabled) {
        config(e.config);
        EXPECT_EQ(is_voice_enabled(), e.on) << e.config;
    }
    config(R"({"voiceId":""})");
    EXPECT_EQ(configured_voice_id(), "en-US-ChristopherNeural");
    config(R"({"voiceId":7})");
    EXPECT_EQ(configured_voice_id(), "en-US-ChristopherNeural");
    config(R"({"voiceId":"eleven:Rachel"})");
    EXPECT_EQ(configured_voice_id(), "eleven:Rachel");
}

TEST(SpeechSettings, PlayerAndSynthesiserCommandLines) {
    // The volume is scaled to 32768: 37 percent is 12124.16, cut to 12124.
    EXPECT_EQ(player_args("/a/-b.mp3", 37),
              (std::vector<std::string>{"-q", "-o", "pulse,alsa", "-f", "12124", "--", "/a/-b.mp3"}));
    EXPECT_EQ(player_args("/a.mp3", 100)[4], "32768");
    // No volume leaves out the -f pair altogether, unlike 100, which passes the full scale.
    EXPECT_EQ(player_args("/a.mp3", std::nullopt),
              (std::vector<std::string>{"-q", "-o", "pulse,alsa", "--", "/a.mp3"}));
    // Spoken text is one argument, whatever it holds.
    EXPECT_EQ(edge_tts_args("v", "+15%", "a; rm -rf / `x` $(y)", "/o.mp3"),
              (std::vector<std::string>{"-m", "edge_tts", "--voice", "v", "--rate", "+15%",
                                        "--text=a; rm -rf / `x` $(y)", "--write-media", "/o.mp3"}));
}

}  // namespace
}  // namespace qv::voice
