/*
 * Decides whether a spoken sentence asks for one of a fixed set of places, by peeling known words
 * off its front and comparing what is left with the aliases in a table. The text and the
 * assistant's name are first brought to the same normal form, so all later steps can compare whole
 * words by looking for single blanks. resolve_home_navigation tries the complete utterance first
 * and then the clauses that start later in it, sending each through the same matcher. The working
 * views point into a local normalized string, and results copy their text from the table.
 */
#include "home/home_navigation.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "util/unicode.hpp"

namespace qv::home {
namespace {

struct Target {
    NavigationKind kind;
    std::string_view id;
    std::string_view label;
    std::vector<std::string_view> aliases;
};

// Aliases are compared with normalized text, so they must be written in that form: lower case,
// single blanks, no punctuation. "A.I. Academy" arrives as "a i academy", which is why that
// spelling has its own entry. Labels are only handed back and never matched.
const std::vector<Target>& targets() {
    static const std::vector<Target> table = {
        {NavigationKind::view, "todo", "Personal To-Dos",
         {"my personal to do list", "my personal todo list", "my personal to dos", "my personal todos",
          "my personal todo", "my personal to do", "personal to do list", "personal todo list",
          "personal to dos", "personal todos", "personal todo", "personal to do", "personal tasks",
          "personal reminders", "my to dos", "my todos", "to do list", "todo list", "to dos", "todos",
          "to do", "todo"}},
        {NavigationKind::view, "world-mode", "Enter World",
         {"enter world", "world mode", "3d world", "world", "private world", "command room"}},
        {NavigationKind::view, "grocery-list", "Grocery List", {"grocery list", "groceries", "shopping list"}},
        {NavigationKind::view, "podcasts", "Podcasts", {"podcasts", "podcast"}},
        {NavigationKind::view, "household", "Friends & Family",
         {"friends and family", "family and friends", "family details", "personal contacts", "household"}},
        {NavigationKind::view, "home-budget", "Home Budget",
         {"home budget", "household budget", "personal budget", "my finances"}},
        {NavigationKind::view, "my-health", "My Health",
         {"my health", "health check in", "wellness", "longevity", "health"}},
        {NavigationKind::view, "alliance-missions", "Alliance Missions",
         {"alliance missions", "mission board", "available missions", "missions"}},
        {NavigationKind::view, "baby-bot", "AI Academy",
         {"ai academy", "a i academy", "command academy", "academy", "my progression", "baby bot",
          "my baby bot"}},
        {NavigationKind::view, "command-center-radial", "Command Center", {"command center", "dashboard", "home"}},
        {NavigationKind::view, "core-settings", "My Profile", {"my profile", "profile"}},
        {NavigationKind::view, "true-calling", "My True Calling", {"my true calling", "true calling"}},
        {NavigationKind::section, "my-home", "My Home", {"my home", "home tools"}},
    };
    return table;
}

constexpr std::array<std::string_view, 15> kCourtesy = {
    "perfect", "excellent", "great",     "okay",      "ok",       "please", "just", "i want you to",
    "you can", "can you",   "could you", "would you", "will you", "hey",    "hello"};
// The first entry that fits is removed and the search stops, so a longer phrase must stand before
// its own beginning. With "show" ahead of "show me", "show me podcasts" would leave "me podcasts",
// which no alias starts.
constexpr std::array<std::string_view, 23> kVerbs = {
    "go back to", "take me back to", "return me to", "return to", "navigate back to", "switch back to",
    "bring me back to", "bring back to", "jump back to", "back to", "show me", "take me to",
    "navigate to", "switch to", "bring up", "let me see", "jump to", "go to", "see the", "expand",
    "open", "show", "view"};
constexpr std::array<std::string_view, 5> kPlaceWords = {"page", "panel", "tab", "screen", "section"};
// Compared with all the remaining words at once, so a combination such as "for me please" needs
// its own entry.
constexpr std::array<std::string_view, 4> kClosing = {"now", "please", "for me", "for me please"};
// Words that may begin a second request after the place, as in "open podcasts and play jazz".
constexpr std::array<std::string_view, 8> kFollowOn = {"and", "then", "also", "set",
                                                       "remind", "add", "create", "schedule"};
// A later clause is tried only if it begins with one of these, so the mere mention of a place
// after a full stop is not taken as a request.
constexpr std::array<std::string_view, 16> kClauseOpeners = {
    "please", "can you", "could you", "would you", "will you", "open", "show", "take me to",
    "go to", "navigate to", "switch to", "bring up", "jump to", "view", "let me see", "expand"};
constexpr std::array<std::string_view, 3> kJoiners = {"and", "then", "also"};

// A whole-word start on normal-form text.
bool starts_with_word(std::string_view text, std::string_view word) {
    if (word.empty() || !text.starts_with(word)) return false;
    return text.size() == word.size() || text[word.size()] == ' ';
}

// The text after a whole-word start `word` (and its blank).
std::string_view after_word(std::string_view text, std::string_view word) {
    // Call it only after starts_with_word has succeeded. When the word is the whole text there is
    // no blank to skip, and substr(size + 1) would throw.
    return text.size() == word.size() ? std::string_view{} : text.substr(word.size() + 1);
}

// Shortens the caller's view on success and leaves it as it was otherwise; the characters
// themselves are not changed.
bool remove_word(std::string_view& text, std::string_view word) {
    if (!starts_with_word(text, word)) return false;
    text = after_word(text, word);
    return true;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == ';' || c == '?'; }

}  // namespace

std::vector<NavigationTargetId> navigation_target_ids() {
    std::vector<NavigationTargetId> out;
    for (const auto& target : targets()) out.push_back({target.kind, std::string(target.id)});
    return out;
}

std::string normalize_spoken_phrase(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    std::string spaced;
    spaced.reserve(lower.size() + 8);
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        const char32_t c = unicode::next_code_point(lower, i);
        // The blanks on both sides keep "R&B" from running together: it becomes "r and b".
        if (c == '&') {
            spaced += " and ";
        } else if (c != unicode::kNotACodePoint && unicode::is_letter_or_digit(c)) {
            // Copies the character's original bytes, from start up to where next_code_point left
            // i, so letters outside ASCII stay whole.
            spaced.append(lower, start, i - start);
        } else {
            spaced += ' ';
        }
    }
    // The second pass collapses blanks: "Friends & Family!" is "friends  and  family " at this
    // point and leaves as "friends and family". Text without letters, digits or "&" gives an empty
    // string.
    std::string out;
    out.reserve(spaced.size());
    std::size_t i = 0;
    while (i < spaced.size()) {
        while (i < spaced.size() && spaced[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < spaced.size() && spaced[i] != ' ') ++i;
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(spaced, start, i - start);
        }
    }
    return out;
}

std::optional<HomeNavigationTarget> match_navigation_phrase(std::string_view input, std::string_view ai_name) {
    const std::string normal = normalize_spoken_phrase(input);
    // The name goes through the same normal form, so one written with a hyphen or capitals still
    // equals what is left of it in the text.
    const std::string name = normalize_spoken_phrase(ai_name);
    std::string_view text = normal;

    // Repeats until a round removes nothing, because courtesies and names come in any order. "hey
    // quorvel can you please open podcasts" loses "hey" and "quorvel" in the first round, "can
    // you" in the second and "please" in the third. Each removal shortens the text, so the loop
    // ends.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto word : kCourtesy) {
            if (remove_word(text, word)) {
                removed = true;
                break;
            }
        }
        if (!name.empty() && remove_word(text, name)) {
            removed = true;
        } else if (remove_word(text, "quorvel") || remove_word(text, "qv")) {
            removed = true;
        }
    }

    // Remembered because words after the place are accepted as a further request only when a verb
    // came first.
    bool verb_removed = false;
    for (auto verb : kVerbs) {
        if (remove_word(text, verb)) {
            verb_removed = true;
            break;
        }
    }
    remove_word(text, "the");

    struct Candidate {
        const Target* target;
        std::size_t length;
        std::string_view rest;
    };
    std::vector<Candidate> candidates;
    for (const auto& target : targets()) {
        for (auto alias : target.aliases) {
            if (starts_with_word(text, alias)) candidates.push_back({&target, alias.size(), after_word(text, alias)});
        }
    }
    // The longest alias is judged first, as it explains the most words. Two fitting aliases of
    // equal length would be the same words, so table order counts only for an alias listed twice.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.length > b.length; });

    for (const auto& candidate : candidates) {
        std::string_view rest = candidate.rest;
        // Three states: unset while the alias does not fit, false for a plain request to show the
        // place, true when another request follows.
        std::optional<bool> other;
        // At most one place word is skipped, so "podcasts page please" leaves "please", which the
        // closing words accept.
        for (auto place : kPlaceWords) {
            if (!starts_with_word(rest, place)) continue;
            if (rest == place) other = false;
            rest = after_word(rest, place);
            break;
        }
        if (!other) {
            if (rest.empty() || is_one_of(rest, kClosing)) {
                other = false;
            } else if (verb_removed) {
                // "open podcasts and play jazz" gets here with "and play jazz" and is marked as
                // asking for more. Without the verb the same words are no match.
                for (auto word : kFollowOn) {
                    if (starts_with_word(rest, word)) {
                        other = true;
                        break;
                    }
                }
            }
        }
        // The words left over make no sense after this alias, so the next shorter one gets its
        // turn.
        if (!other) continue;
        HomeNavigationTarget found;
        found.kind = candidate.target->kind;
        found.id = std::string(candidate.target->id);
        found.label = std::string(candidate.target->label);
        if (found.id == "core-settings") found.settings_tab = "profile";
        found.has_other_request = *other;
        return found;
    }
    return std::nullopt;
}

std::optional<HomeNavigationTarget> resolve_home_navigation(std::string_view utterance, std::string_view ai_name) {
    // Comes before the quotation check, so a fully quoted "open podcasts" still matches:
    // normalizing turns the marks into blanks.
    if (auto whole = match_navigation_phrase(utterance, ai_name)) return whole;
    for (std::string_view quote : {"\"", "\u201C", "\u201D"}) {
        if (utterance.find(quote) != std::string_view::npos) return std::nullopt;
    }

    // The character before each position, and the start of the last word
    // and the last non-space character before it.
    char32_t previous = unicode::kNotACodePoint;
    // Two word starts are kept because word_start has already moved to the new word when a clause
    // is tested, while last_word_start still marks the word before it. In "milk and open", at
    // position 9, word_start is 9, last_word_start 5 and last_mark_end 8, which cuts out "and".
    std::size_t word_start = 0;      // start of the last run of non-space
    std::size_t last_mark_end = 0;   // end of the last non-space character
    char32_t last_non_space = unicode::kNotACodePoint;
    std::size_t last_word_start = 0; // word_start of that last non-space run
    for (std::size_t i = 0; i < utterance.size();) {
        const std::size_t p = i;
        const char32_t c = unicode::next_code_point(utterance, i);
        const bool space = c != unicode::kNotACodePoint && unicode::is_white_space(c);
        // Only a letter or digit right after white space can start a clause; position 0 is left
        // out because the whole utterance has been tried already.
        if (p > 0 && !space && c != unicode::kNotACodePoint && unicode::is_letter_or_digit(c) &&
            previous != unicode::kNotACodePoint && unicode::is_white_space(previous)) {
            bool clause = is_sentence_mark(last_non_space);
            if (!clause && last_non_space != unicode::kNotACodePoint) {
                // The word is taken with its punctuation, so "and," is not a joiner.
                const std::string word =
                    unicode::to_lower(utterance.substr(last_word_start, last_mark_end - last_word_start));
                clause = is_one_of(word, kJoiners);
            }
            if (clause) {
                // Runs to the end of the utterance, not of the clause. In "Buy milk. Open
                // podcasts. Call Bob" the words "call bob" are left after the alias, so nothing is
                // found; the navigation request has to come last.
                const std::string_view rest = utterance.substr(p);
                const std::string normal = normalize_spoken_phrase(rest);
                bool opens = false;
                for (auto opener : kClauseOpeners) {
                    if (starts_with_word(normal, opener)) {
                        opens = true;
                        break;
                    }
                }
                if (opens) {
                    auto found = match_navigation_phrase(rest, ai_name);
                    // A clause that itself goes on to another request is passed over and the
                    // search continues behind it.
                    if (found && !found->has_other_request) {
                        // The words before the clause are the other request. "Add milk. Open
                        // podcasts" returns the podcasts view with this flag set, so the caller
                        // knows something remains to be done.
                        found->has_other_request = true;
                        return found;
                    }
                }
            }
        }
        if (space) {
            word_start = i;
        } else {
            last_non_space = c;
            last_mark_end = i;
            last_word_start = word_start;
        }
        previous = c;
    }
    return std::nullopt;
}

}  // namespace qv::home
