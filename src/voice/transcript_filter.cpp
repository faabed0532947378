/*
 * Cleans one raw transcript in two stages and holds no state between calls. The first stage cuts
 * pieces out: fixed tags, then short bracketed spans, then the blanks at both ends. The second
 * stage judges what is left as a whole and either keeps it unchanged or drops it, for being a
 * stock phrase, too short, or one word repeated. The cutting has to come first, because the second
 * stage compares the entire remaining text and a leftover caption would make those comparisons
 * miss.
 */
#include "voice/transcript_filter.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "util/text.hpp"
#include "voice/console.hpp"

namespace qv::voice {
namespace {

// Tags the recogniser writes for sound that is not speech, deleted in this order.
constexpr std::array<std::string_view, 15> kTags = {
    "[BLANK_AUDIO]", "[blank_audio]", "[Music]",     "[music]",     "[Silence]",
    "[silence]",     "[Applause]",    "[applause]",  "[Laughter]",  "[laughter]",
    "(blank audio)", "(music)",       "[inaudible]", "[INAUDIBLE]", "[ Silence ]"};

// Whole transcripts (lower-cased, punctuation included) the model invents on
// silence or noise.
constexpr std::array<std::string_view, 35> kStockPhrases = {"thank you for watching",
                                                            "thanks for watching",
                                                            "thank you for listening",
                                                            "thanks for listening",
                                                            "please subscribe",
                                                            "like and subscribe",
                                                            "see you next time",
                                                            "see you in the next",
                                                            "bless you",
                                                            "bless you.",
                                                            "bye bye",
                                                            "goodbye",
                                                            "the end",
                                                            "subtitles by",
                                                            "translated by",
                                                            "copyright",
                                                            "you",
                                                            "...",
                                                            ".",
                                                            "so",
                                                            "um",
                                                            "uh",
                                                            "ah",
                                                            "oh",
                                                            "hmm",
                                                            "huh",
                                                            "okay",
                                                            "the",
                                                            "i",
                                                            "a",
                                                            "it",
                                                            "is",
                                                            "and",
                                                            "in",
                                                            "to"};

// Spans shorter than this are taken for noise captions ("[Speaker 1]").
constexpr std::size_t kLongSpan = 30;

// Deletes short open..close spans from the start, one at a time, until a span
// is long (or, for `keep_sentences`, holds ". "): it and what follows stay.
void erase_short_spans(std::string& text, char open, char close, bool keep_sentences) {
    // Each round starts again from the first opening mark and either returns or shortens the text,
    // so the loop ends.
    while (true) {
        const auto b = text.find(open);
        if (b == std::string::npos) return;
        // The search begins after the opening mark, so a stray closing mark earlier in the text is
        // ignored. Nesting is not followed: "[a [b] c]" loses "[a [b]" and keeps " c]".
        const auto e = text.find(close, b + 1);
        if (e == std::string::npos) return;
        // The view points into the text itself, so it must not be read after the erase below. Its
        // length counts both marks: "[Speaker 1]" is 11 bytes.
        const std::string_view span(text.data() + b, e - b + 1);
        // Returns rather than skipping ahead: the next search would find this same span again and
        // the loop would never end.
        if (span.size() >= kLongSpan) return;
        if (keep_sentences && span.find(". ") != std::string_view::npos) return;
        text.erase(b, e - b + 1);
    }
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the length is
// the same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The words are views into the argument, which must outlive them. Punctuation stays attached to
// its word.
std::vector<std::string_view> blank_separated_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        // Trailing blanks leave an empty last piece, which is not a word.
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

}  // namespace

std::string filter_transcript(std::string_view input) {
    std::string text(input);
    // Tags go before the span passes because a span pass stops at the first long span; a "[Music]"
    // after such a span would otherwise stay.
    for (auto tag : kTags) qv::text::erase_all(text, tag);
    erase_short_spans(text, '[', ']', false);
    erase_short_spans(text, '(', ')', true);
    const std::string trimmed(text::trim(text));

    const std::string lower = ascii_lower(trimmed);
    // Only a full match drops the text: "so" goes, "so what" stays.
    for (auto phrase : kStockPhrases) {
        if (lower == phrase) {
            console_line("🚫 Filtered Whisper hallucination: '" + trimmed + "'");
            return {};
        }
    }
    // An empty text ends here too, so a transcript made only of tags still prints a line.
    if (trimmed.size() < 3) {
        console_line("🚫 Filtered too-short transcript: '" + trimmed + "'");
        return {};
    }
    const auto words = blank_separated_words(trimmed);
    // Two equal words are kept, since people do say "go go"; "Go go GO" is dropped. "no no no."
    // stays, because its last word carries a full stop and differs from the first.
    if (words.size() >= 3) {
        const std::string first = ascii_lower(words.front());
        bool same = true;
        for (auto w : words) same = same && ascii_lower(w) == first;
        if (same) {
            console_line("🚫 Filtered repeated-word hallucination: '" + trimmed + "'");
            return {};
        }
    }
    return trimmed;
}

}  // namespace qv::voice
