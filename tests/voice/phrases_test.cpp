// The three phrase tests, one table each.
#include <gtest/gtest.h>

#include <string>

#include "voice/phrases.hpp"

namespace qv::voice {
namespace {

struct WakeCase {
    const char* text;
    const char* name;
    bool wake;
};

TEST(Phrases, PossibleWake) {
    const WakeCase cases[] = {
        {"hey there tobin", "tovin", true},        // a greeting
        {"tobin", "tovin", true},                  // one byte differs
        {"tovinn", "tovin", true},                 // one byte longer
        {"tovinsky", "tovin", false},              // three bytes longer
        {"tamen", "tovin", false},                 // three bytes differ
        {"tomen", "tovin", true},                  // two bytes differ
        {"tobi", "tovin", true},                   // one shorter, one differs: 2 < 3
        {"tob", "tovin", false},                   // two shorter, one differs: 3
        {"to", "tovin", false},                    // under 3 bytes never counts
        {"is anybody there", "tovin", false},
        {"are you there", "tovin", true},          // phrase
        {"Are you THERE?", "tovin", true},         // lower-cased first
        {"excuse me", "", true},
        {"you awake", "", true},
        {"wake up", "tovin", true},
        {"HELLO", "", true},
        {"Hello,", "", false},                     // punctuation stays part of the word
        {"yoohoo over here", "", true},
        {"one two three four five six seven", "tovin", false},  // seven words
        {"hey one two three four five six", "tovin", false},    // seven words, a greeting too
        {"hey one two three four five", "tovin", true},         // six words
        {"", "tovin", false},
        {"   ", "tovin", false},
        {"tobin", "", false},
        // Full Unicode lower-casing before the comparison.
        {"TÖVIN", "tövin", true},
        {"ΤΟΒΙΝ", "τοβιν", true},
        // Words split at Unicode white space (a no-break space here).
        {"hi\u00a0there", "", true},
        // The built-in name's mishearings.
        // ("mervin" and "marvel" are not close to the name by themselves.)
        {"he mervin", "marvane", true},
        {"he marvel is it", "marvane", true},
        {"he mervin one two three", "marvane", false},   // five words
        {"he mervin", "marvanex", true},                  // begins with the name
        {"he mervin", "tovin", false},                    // no list for other names
        {"mervin", "marvane", false},
        {"he said", "marvane", false},
        {"hey mar vane are you", "marvane", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_possible_wake(c.text, c.name), c.wake) << c.text << " / " << c.name;
}

TEST(Phrases, Dismissal) {
    const std::pair<const char*, bool> cases[] = {
        {"never mind", true},
        {"No, thanks", true},           // first piece "no"
        {"know what", false},           // first piece "know"
        {"nope", true},
        {"...nah!", true},              // punctuation before the first piece
        {"Sorry about that", true},
        {"NOT NOW", true},
        {"it wasn't you", true},
        {"oh, my mistake", true},
        {"nevermind", true},
        {"go to sleep please", true},
        {"false alarm", true},
        {"yes please", false},
        {"nothing", false},
        {"", false},
        {"¿no?", true},                 // "¿" is not a letter
        {"noé", false},                 // "é" is a letter: the piece is "noé"
        {"no1", false},                 // digits count too
        {"NÖ", false},
    };
    for (const auto& [text, dismiss] : cases) EXPECT_EQ(is_dismissal(text), dismiss) << text;
}

TEST(Phrases, Affirmation) {
    const std::pair<const char*, bool> cases[] = {
        {"Yes.", true},
        {"yes please do it", true},                 // leading "yes "
        {"yes, please do it", false},               // the comma breaks "yes "
        {"yes please go ahead and do it now", false},  // eight words
        {"okay then", true},
        {"okey", false},
        {"  OK!  ", true},
        {"k", true},
        {"Let's do it!", true},
        {"of course", true},
        {"go ahead and start", true},
        {"sounds good to me", true},
        {"proceeding", true},                       // begins with "proceed"
        {"yesterday", false},
        {"no", false},
        {"", false},
        {"?!", false},
        {"\u00a0¡Sí!", false},
        {"«yes»", true},                            // quotes are stripped from both ends
        {"YES", true},
        {"yeah sure why not now", true},            // five words
        {"yeah sure why not right now", false},     // six words
        {"Ｙｅｓ", false},                           // full-width letters stay themselves
    };
    for (const auto& [text, yes] : cases) EXPECT_EQ(is_affirmation(text), yes) << text;
}

}  // namespace
}  // namespace qv::voice
