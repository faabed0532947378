/*
 * Sorts short recognised texts with fixed English word lists: may this be a call to wake up, is it
 * a dismissal, is it a yes. Each of the three tests lower-cases its text, cuts it into words or
 * trims it with the small helpers, and compares the pieces with its lists. The helpers return
 * views into that lower-cased copy, so the copy must outlive them. Nothing is kept between calls,
 * and the tests do not depend on each other.
 */
#include "voice/phrases.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "util/unicode.hpp"

namespace qv::voice {
namespace {

// How the recogniser tends to mishear the built-in name: "he" followed by one
// of these, or the whole five-word phrase.
constexpr std::array<std::string_view, 6> kMisheardNames = {"marvin", "marvel", "marvan",
                                                            "mervin", "marvane", "harvane"};
// Compared with the words rejoined by single spaces, so it must itself be lower-case with single
// spaces.
constexpr std::string_view kMisheardPhrase = "hey mar vane are you";
constexpr std::string_view kBuiltInName = "marvane";

constexpr std::array<std::string_view, 10> kGreetings = {"hi",   "yo",    "hey",   "hiya",  "hola",
                                                         "heya", "wake", "hello", "hullo", "yoohoo"};
constexpr std::array<std::string_view, 6> kWakePhrases = {"wake up",   "you there",     "you up",
                                                          "you awake", "are you there", "excuse me"};

// Matched anywhere in the text, so "oh, never mind that" counts.
constexpr std::array<std::string_view, 11> kDismissalPhrases = {
    "not you",  "never mind", "nevermind",          "go back to sleep", "go to sleep", "not now",
    "wasn't you", "was not you", "not talking to you", "false alarm",      "my mistake"};
// Too short to search for anywhere, since "no" also sits inside "know". They count only as the
// first piece of the text.
constexpr std::array<std::string_view, 4> kDismissalWords = {"no", "nah", "nope", "sorry"};

// These must equal the whole text once its outer punctuation is gone.
constexpr std::array<std::string_view, 33> kAffirmations = {
    "yes",        "yeah",        "yep",        "yup",      "sure",        "ok",        "okay",
    "k",          "confirmed",   "confirm",    "do it",    "go for it",   "go ahead",  "proceed",
    "please do",  "sounds good", "lets do it", "let's do it", "absolutely", "affirmative",
    "yes please", "make it so",  "do that",    "go",       "start",       "begin",     "perfect",
    "great",      "excellent",   "correct",    "right",    "indeed",      "of course"};
// The trailing space in "yes " or "ok " keeps "yesterday" and "okra" from counting as a yes. The
// bare words are covered by the list above.
constexpr std::array<std::string_view, 14> kAffirmationStarts = {
    "yes ",     "yeah ",     "yep ",  "sure ",     "okay ",      "ok ",     "go ahead",
    "go for it", "do it",    "please do", "proceed", "confirmed", "absolutely", "sounds good"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Runs of characters without the White_Space property.
std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        // Remembered because next_code_point moves i past the character, while a word has to end
        // before the blank.
        const std::size_t at = i;
        const char32_t c = unicode::next_code_point(s, i);
        // Bytes that do not decode count as part of a word and do not split it.
        const bool blank = c != unicode::kNotACodePoint && unicode::is_white_space(c);
        if (blank && in_word) words.push_back(s.substr(start, at - start));
        if (!blank && !in_word) start = at;
        in_word = !blank;
    }
    // The last word has no blank after it to close it.
    if (in_word) words.push_back(s.substr(start));
    return words;
}

bool letter_or_digit(char32_t c) { return c != unicode::kNotACodePoint && unicode::is_letter_or_digit(c); }

// The first run of letters and digits.
std::string_view first_alphanumeric_piece(std::string_view s) {
    std::size_t i = 0, start = 0;
    bool in_piece = false;
    while (i < s.size()) {
        const std::size_t at = i;
        const bool keep = letter_or_digit(unicode::next_code_point(s, i));
        if (keep && !in_piece) start = at;
        // Punctuation ends the piece: "no, thanks" gives "no", and "wasn't" gives "wasn".
        if (!keep && in_piece) return s.substr(start, at - start);
        in_piece = keep;
    }
    return in_piece ? s.substr(start) : std::string_view{};
}

// Drops characters that are not letters or digits from both ends.
std::string_view strip_to_alphanumeric(std::string_view s) {
    // first == s.size() stands for "nothing found yet", and last is the position just past the
    // latest letter or digit. Inner punctuation stays: "let's do it!" becomes "let's do it".
    std::size_t i = 0, first = s.size(), last = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        if (letter_or_digit(unicode::next_code_point(s, i))) {
            if (first == s.size()) first = at;
            last = i;
        }
    }
    if (first == s.size()) return {};
    return s.substr(first, last - first);
}

// Byte lengths within 2, and the length difference plus the differing bytes
// of the common length below 3.
bool close_to(std::string_view word, std::string_view name) {
    // Compares position by position and is not an edit distance. "marvin" against "marvane" has
    // length difference 1 and one differing byte, 2 in all, and passes. "arvane" loses its first
    // letter, so its six bytes all differ and it fails with 7.
    const std::size_t shorter = std::min(word.size(), name.size());
    const std::size_t diff = std::max(word.size(), name.size()) - shorter;
    if (diff > 2) return false;
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < shorter; ++k)
        if (word[k] != name[k]) ++mismatches;
    return diff + mismatches < 3;
}

bool misheard_built_in_name(const std::vector<std::string_view>& words) {
    // Two to four words leave room for a little more speech after the name, as in "he marvin wake
    // up".
    if (words.size() >= 2 && words.size() <= 4 && words[0] == "he" && one_of(words[1], kMisheardNames))
        return true;
    if (words.size() != 5) return false;
    std::string joined;
    for (auto w : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
    }
    return joined == kMisheardPhrase;
}

}  // namespace

// Only the text is lower-cased. The wake name is compared as it comes, so callers must pass it in
// lower case.
bool is_possible_wake(std::string_view text, std::string_view wake_name) {
    const std::string lower = unicode::to_lower(text);
    const auto words = words_of(lower);
    // Longer speech is taken as conversation, even if it contains a greeting.
    if (words.empty() || words.size() > 6) return false;
    // The mishearings belong to the built-in name, so they are tried only when the wake name
    // starts with it.
    if (wake_name.size() >= 7 && wake_name.substr(0, kBuiltInName.size()) == kBuiltInName &&
        misheard_built_in_name(words))
        return true;
    for (auto w : words)
        if (one_of(w, kGreetings)) return true;
    // The minimum of three bytes matters for short names: with the name "al", the word "is"
    // differs in two bytes and would otherwise pass.
    if (!wake_name.empty())
        for (auto w : words)
            if (w.size() >= 3 && close_to(w, wake_name)) return true;
    // Searched in the text rather than in the word list, so "are you there?" matches in spite of
    // its question mark.
    for (auto phrase : kWakePhrases)
        if (contains(lower, phrase)) return true;
    return false;
}

bool is_dismissal(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    for (auto phrase : kDismissalPhrases)
        if (contains(lower, phrase)) return true;
    return one_of(first_alphanumeric_piece(lower), kDismissalWords);
}

bool is_affirmation(std::string_view text) {
    const std::string lower = unicode::to_lower(unicode::trim_white_space(text));
    const std::string_view core = strip_to_alphanumeric(lower);
    // More than five words are likely a new request: "yes but first tell me about it" has seven
    // and is not a plain yes.
    if (core.empty() || words_of(core).size() > 5) return false;
    if (one_of(core, kAffirmations)) return true;
    // "Okay then!" is reduced to "okay then" and matches "okay ". A text shorter than the entry
    // compares unequal, as substr stops at its end.
    for (auto start : kAffirmationStarts)
        if (core.substr(0, start.size()) == start) return true;
    return false;
}

}  // namespace qv::voice
