// The transcript filter, case by case, with the console line of each drop.
#include <gtest/gtest.h>

#include "voice/transcript_filter.hpp"

namespace qv::voice {
namespace {

struct Case {
    std::string in;
    std::string out;
    std::string line;  // the console line a drop prints; empty: none
};

std::string hallucination(const std::string& t) { return "🚫 Filtered Whisper hallucination: '" + t + "'\n"; }
std::string too_short(const std::string& t) { return "🚫 Filtered too-short transcript: '" + t + "'\n"; }
std::string repeated(const std::string& t) { return "🚫 Filtered repeated-word hallucination: '" + t + "'\n"; }

TEST(TranscriptFilter, Cases) {
    const std::string long_span = "[this caption is thirty bytes]";  // 30 bytes
    ASSERT_EQ(long_span.size(), 30u);
    const std::vector<Case> cases = {
        // tags, each of the list, wherever they stand
        {"[BLANK_AUDIO] Hello there [blank_audio]", "Hello there", ""},
        {"[Music] Hello there", "Hello there", ""},
        {"[music][Silence][silence] one two", "one two", ""},
        {"[Applause] [applause] [Laughter] [laughter] well done", "well done", ""},
        {"(blank audio) (music) [inaudible] [INAUDIBLE] [ Silence ] fine words", "fine words", ""},
        // only tags: nothing left, which is too short
        {"[BLANK_AUDIO]", "", too_short("")},
        // bracketed noise captions go; long ones stay with everything after them
        {"[Speaker 1] hi there", "hi there", ""},
        {"before " + long_span + " after [x]", "before " + long_span + " after [x]", ""},
        {"[a] keep " + long_span + " [b]", "keep " + long_span + " [b]", ""},
        {"unclosed [ bracket here", "unclosed [ bracket here", ""},
        {"(coughs) Good morning (laughs)", "Good morning", ""},
        {"(Thank you. Bye)", "(Thank you. Bye)", ""},
        {"]odd[ order]", "]odd", ""},
        // stock phrases, compared lower-cased with punctuation
        {"Thank you for watching", "", hallucination("Thank you for watching")},
        {"  okay  ", "", hallucination("okay")},
        {"Bless you.", "", hallucination("Bless you.")},
        {"...", "", hallucination("...")},
        {"[Music] you", "", hallucination("you")},
        {"Thank you for watching.", "Thank you for watching.", ""},
        {"Okay.", "Okay.", ""},
        // punctuation only and short texts
        {"?!", "", too_short("?!")},
        {"Hi", "", too_short("Hi")},
        {"é", "", too_short("é")},
        {"Yes", "Yes", ""},
        // one word over and over
        {"no no no", "", repeated("no no no")},
        {"Go, go, go,", "", repeated("Go, go, go,")},
        {"Go go go!", "Go go go!", ""},
        {"la LA la la", "", repeated("la LA la la")},
        {"no no", "no no", ""},
        {"thank you thank you", "thank you thank you", ""},
        // letter case is kept
        {"  Call Anna at NOON  ", "Call Anna at NOON", ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string out = filter_transcript(c.in);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(printed, c.line) << c.in;
    }
}

}  // namespace
}  // namespace qv::voice
