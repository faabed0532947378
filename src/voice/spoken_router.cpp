/*
 * Decides what a spoken text asks for and acts on the first match: home navigation, a sidebar
 * section, a page from the table, a fixed reply to a hearing check, and last the conversational
 * answer. Navigation is carried out by emitting events to the page, with a chat line and a return
 * to the listening state. Home navigation may act on one part of the text and leave the rest, in
 * which case the two table lookups are skipped and the whole text goes on to be answered. The same
 * id tables feed the matching and the id lists, and the labels are looked up by id.
 */
#include "voice/spoken_router.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "home/home_navigation.hpp"
#include "settings/store.hpp"
#include "util/unicode.hpp"
#include "voice/console.hpp"
#include "voice/speech_output.hpp"
#include "voice/spoken_answer.hpp"
#include "voice/support_voice_session.hpp"
#include "voice/voice_flags.hpp"

namespace qv::voice {
namespace {

using Json = nlohmann::json;

// Ids are looked up exactly. An id without an entry here is shown as the raw id, so a new section
// or page needs its label in this table too.
constexpr std::pair<std::string_view, std::string_view> kDisplayNames[] = {
    {"command-center-radial", "Command Center"}, {"command-center", "Command Center"},
    {"marketing-production", "Campaigns"},       {"analytics", "Analytics"},
    {"growth-plan", "Marketing Strategy"},       {"review-queue", "Review Queue"},
    {"crm", "CRM"},                              {"todo", "To-Do List"},
    {"accounting", "Accounting"},                {"calendar", "Schedules"},
    {"business-pulse", "News Center"},           {"products", "Primary Products"},
    {"reel-studio", "Video Studio"},             {"image-studio", "Image Studio"},
    {"website-studio", "Website Builder"},       {"influencer-ops", "Partner Outreach"},
    {"investor-ops", "Investor Outreach"},       {"bot-agents", "AI Bot Team"},
    {"community-manager", "Community Manager"},  {"core-settings", "Settings"},
    {"projects", "Project Files"},               {"brainstorm", "Brainstorm"},
    {"long-form", "Blogs & Articles"},           {"social-hub", "Posting Queue"},
    {"talking-heads", "AI Influencers"},         {"cinematic-clips", "Cinematic Studio"},
    {"true-calling", "True Calling"},            {"build-a-business", "Business Builder"},
    {"intelligence-hub", "How To's"},            {"browser", "Web Browser"},
    {"plugins", "Skills"},                       {"baby-bot", "Baby Bot"},
    {"security-vault", "Security Vault"},        {"diagnostics", "Diagnostics"},
    {"bug-tracking", "Bug Reports"},             {"mission-logs", "Audit Log"},
    {"business", "Business"},                    {"marketing", "Marketing"},
    {"content-forge", "Content Forge"},          {"intelligence", "Intelligence"},
    {"system", "System"},
};

// An initializer_list does not own its elements. Their array lives as long as the Row built in
// place, as in the two tables below; a copy of a Row still points to the original's array.
struct Row {
    std::string_view id;
    std::initializer_list<std::string_view> aliases;
};

// An alias must equal the whole remaining phrase, so short words such as "ai" are possible here.
const Row kSections[] = {
    {"business", {"business"}},
    {"marketing", {"marketing"}},
    {"content-forge", {"content forge", "content"}},
    {"intelligence", {"intelligence", "ai"}},
    {"system", {"system", "tools"}},
};

// Aliases are searched as substrings and the first row with a hit wins, so the order of rows
// decides. "open calendar settings" goes to the calendar, whose row stands before the one for
// settings. Place a new row with this in mind, above all one with a short alias.
const Row kPages[] = {
    {"command-center-radial", {"home", "command center", "dashboard"}},
    {"marketing-production", {"campaign", "campaigns", "marketing production", "content production"}},
    {"analytics", {"analytics", "marketing analytics", "campaign analytics", "performance report",
                   "performance reports", "reports"}},
    {"growth-plan", {"growth plan", "marketing strategy", "strategy"}},
    {"review-queue", {"review queue", " approvals", "pending"}},
    {"crm", {"crm", "contacts", "people"}},
    {"todo", {"tasks", "to do", "todo", "to-do"}},
    {"accounting", {"accounting", "finance", "money", "bank"}},
    {"calendar", {"schedules", "schedule", "calendar", "automations"}},
    {"business-pulse", {"news", "news center", "headlines", "zeroriro ririd"}},
    {"products", {"products", "primary products"}},
    {"reel-studio", {"video studio", "reel studio", "reels", "video"}},
    {"image-studio", {"image studio", "images"}},
    {"website-studio", {"website", "website builder", "website studio", "sites"}},
    {"influencer-ops", {"partner outreach", "partners", "influencers", "amplification"}},
    {"investor-ops", {"investor outreach", "investors"}},
    {"bot-agents", {"ai team", "agents", "bot team", "ai bot team"}},
    {"community-manager", {"community", "discord", "telegram", "community manager"}},
    {"core-settings", {"settings", "preferences", "config"}},
    {"projects", {"projects", "files", "project files"}},
    {"brainstorm", {"brainstorm", "ideas"}},
    {"long-form", {"long form", "blogs", "articles", "writing"}},
    {"social-hub", {"social hub", "social media", "posting"}},
    {"talking-heads", {"talking heads", "ai influencers", "heygen"}},
    {"cinematic-clips", {"cinematic", "cinematic clips", "runway"}},
    {"true-calling", {"true calling", "my true calling", "purpose"}},
    {"build-a-business", {"business builder", "business planner", "build a business", "start a business"}},
    {"intelligence-hub", {"how to", "how tos", "how-to", "help", "guides"}},
    {"browser", {"browser", "web browser"}},
    {"plugins", {"skills", "plugins", "addons", "extensions"}},
    {"baby-bot", {"baby bot", "my baby bot"}},
    {"security-vault", {"security", "security vault", "vault"}},
    {"diagnostics", {"diagnostics", "system health"}},
    {"bug-tracking", {"bug reports", "bugs", "bug tracking"}},
    {"mission-logs", {"audit log", "mission logs", "logs"}},
};

// Tested only at the start of the text, unlike the action words below, which count anywhere in it.
constexpr std::string_view kNavVerbs[] = {"open",      "show",     "go to",    "take me to",
                                          "navigate to", "switch to", "jump to", "bring up",
                                          "view ",     "let me see", "see the"};
constexpr std::string_view kNavPrefixes[] = {"open ",      "go to ",        "show me ",   "show ",   "take me to ",
                                             "navigate to ", "switch to ", "jump to ", "bring up "};
constexpr std::string_view kNavSuffixes[] = {" page", " tab", " panel"};
constexpr std::string_view kActionWords[] = {
    "make ",    "create ",  "build ",     "generate ",  "produce ",  "write ",  "draft ",   "record ",
    "edit ",    "design ",  "convert ",   "turn this",  "turn that", "turn the", "summarize", "research ",
    "post ",    "publish ", "send ",      "add ",       "update ",   "delete ", "schedule ", "do a",
    "do the",   "watch ",   "review ",    "analyze ",   "analyse ",  "transcribe ", "take the"};
// Compared with the output of hearing_form, so entries must be lower-case ASCII words with single
// blanks and no punctuation.
constexpr std::string_view kHearingChecks[] = {"do you hear me", "can you hear me", "can you hear me ok",
                                               "can you hear me okay", "can you hear my voice"};

// Removes repeated copies, so "open open crm" becomes "crm". The prefix must not be empty: every
// string starts with an empty one, and the loop would not end.
void strip_prefix_repeatedly(std::string& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.erase(0, prefix.size());
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_copy(std::string_view s) { return std::string(unicode::trim_white_space(s)); }

// Trims every character that is neither a letter or digit nor white space
// from both ends.
std::string trim_punctuation(std::string_view s) {
    // White space is kept as well as letters and digits, so blanks at the ends are left for
    // trim_copy. Bytes that do not decode count as punctuation.
    auto keeps = [](char32_t c) {
        return c != unicode::kNotACodePoint && (unicode::is_letter_or_digit(c) || unicode::is_white_space(c));
    };
    // next_code_point moves `i` past one character, so both ends are always cut between
    // characters, never inside one.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        if (keeps(unicode::next_code_point(s, i))) break;
        start = i;
    }
    // `end` is the offset just after the last kept character. For "tools!" it stops at 5 and the
    // mark falls away; when nothing is kept, it equals `start` and the result is empty.
    std::size_t end = start;
    for (std::size_t i = start; i < s.size();) {
        if (keeps(unicode::next_code_point(s, i))) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// Counts the changes from blank to non-blank, so runs of blanks do not add words. A lone
// punctuation mark counts as a word.
std::size_t ascii_word_count(std::string_view s) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : s) {
        const bool space = is_ascii_space(c);
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

// Every byte outside a-z and 0-9 separates words, so "Can you hear me, OK?" becomes "can you hear
// me ok". An apostrophe separates too: "don't" becomes "don t".
std::string hearing_form(std::string_view text) {
    std::string lower = unicode::to_lower(text);
    std::string out;
    std::string word;
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word += c;
            continue;
        }
        if (!word.empty()) {
            if (!out.empty()) out += ' ';
            out += word;
            word.clear();
        }
    }
    // The last word has no separator after it and is added here.
    if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Returns true when the text is fully dealt with. False has two meanings: no target at all, or,
// with `follow_up` set, a target that was opened while another request in the text still waits.
bool try_home_navigation(const EmitFn& emit, const std::string& text, const std::string& name, bool& follow_up) {
    const auto target = home::resolve_home_navigation(text, name);
    if (!target) return false;
    const bool page = target->kind == home::NavigationKind::view;
    if (page) {
        // `settingsTab` is always present and is null when the target names no tab.
        emit_voice_event(emit, "qv-navigate",
                   Json{{"view", target->id}, {"settingsTab", target->settings_tab ? Json(*target->settings_tab) : Json()}});
    } else {
        emit_voice_event(emit, "qv-expand-section", Json{{"section", target->id}});
    }
    // The navigation event has already gone out, but no "Opening" line is shown: the caller goes
    // on to answer the text and shows that answer instead.
    if (target->has_other_request) {
        follow_up = true;
        return false;
    }
    emit_voice_chat(emit, text, std::string(page ? "Opening " : "Expanding ") + target->label + " for you.");
    emit_voice_event(emit, "voice-state", Json("listening"));
    return true;
}

bool try_section(const EmitFn& emit, const std::string& text) {
    const std::string lower = unicode::to_lower(text);
    if (!(lower.starts_with("expand ") || lower.starts_with("show ") || lower.starts_with("open "))) return false;
    std::string phrase = lower;
    // One pass in this fixed order: "show the tools" loses "show " and then "the ". In "open show
    // business" the "show " is looked for before "open " has gone, so it stays and nothing
    // matches.
    for (std::string_view p : {"expand ", "show ", "open ", "the "}) strip_prefix_repeatedly(phrase, p);
    phrase = trim_punctuation(trim_copy(phrase));
    for (const auto& row : kSections) {
        // Equality, not substring: "open business planner" is not the section "business" and goes
        // on to the page table.
        if (std::find(row.aliases.begin(), row.aliases.end(), phrase) == row.aliases.end()) continue;
        emit_voice_event(emit, "voice-state", Json("searching"));
        emit_voice_chat(emit, text, "Expanding " + section_display_name(row.id) + ".");
        emit_voice_event(emit, "qv-expand-section", Json{{"section", row.id}});
        emit_voice_event(emit, "voice-state", Json("listening"));
        return true;
    }
    return false;
}

bool try_navigation_table(const EmitFn& emit, const std::string& text) {
    // The verb, action word and word count checks use the whole text; only the alias search uses
    // the stripped phrase.
    const std::string t = trim_copy(unicode::to_lower(text));
    bool explicit_request = std::any_of(std::begin(kNavVerbs), std::end(kNavVerbs),
                                        [&](std::string_view v) { return t.starts_with(v); });
    // Texts with these verbs are the business of try_section, which ran before. If it found no
    // section, they are left to the answerer and not matched against pages.
    if (t.starts_with("expand ") || t.starts_with("show ")) return false;
    for (auto word : kActionWords) {
        if (t.find(word) == std::string::npos) continue;
        // Without a navigation verb an action word means work to be done, as in "write a blog
        // about agents". With one, the text stays navigation: "go to the review queue" contains
        // "review " but starts with "go to". The first hit settles it, so the loop ends.
        if (!explicit_request) return false;
        break;
    }
    std::string phrase = t;
    for (auto p : kNavPrefixes) strip_prefix_repeatedly(phrase, p);
    for (auto s : kNavSuffixes) {
        while (phrase.ends_with(s)) phrase.erase(phrase.size() - s.size());
    }
    phrase = trim_copy(phrase);
    // One to three words are taken as a page request without a verb, as in "calendar please". This
    // must follow the action word check, or "create video" would open a page and not reach the
    // answerer.
    if (ascii_word_count(t) < 4) explicit_request = true;
    // Longer talk that only mentions a page stops here: "what is on my calendar today" has six
    // words and no verb.
    if (!explicit_request) return false;
    for (const auto& row : kPages) {
        const bool hit = std::any_of(row.aliases.begin(), row.aliases.end(),
                                     [&](std::string_view a) { return phrase.find(a) != std::string::npos; });
        if (!hit) continue;
        emit_voice_event(emit, "voice-state", Json("searching"));
        emit_voice_chat(emit, text, "Opening " + section_display_name(row.id) + " for you.");
        emit_voice_event(emit, "qv-navigate", Json{{"view", row.id}});
        emit_voice_event(emit, "voice-state", Json("listening"));
        return true;
    }
    return false;
}

// Guards `test_answerer`, which a test may set while another thread routes a command.
std::mutex answerer_mutex;
SpokenAnswerer test_answerer;

}  // namespace

// An empty function brings back the ordinary answer path.
void set_spoken_answerer_for_tests(SpokenAnswerer answerer) {
    std::lock_guard lock(answerer_mutex);
    test_answerer = std::move(answerer);
}

std::vector<std::string> navigation_view_ids() {
    std::vector<std::string> out;
    for (const auto& row : kPages) out.emplace_back(row.id);
    return out;
}

std::vector<std::string> navigation_section_ids() {
    std::vector<std::string> out;
    for (const auto& row : kSections) out.emplace_back(row.id);
    return out;
}

std::string section_display_name(std::string_view id) {
    for (const auto& [key, name] : kDisplayNames) {
        if (key == id) return std::string(name);
    }
    return std::string(id);
}

// A failed load, a config that is not an object, and a missing, non-string or empty name all give
// the default name.
std::string configured_ai_name() {
    auto config = settings::load_config_value();
    if (config && config->is_object()) {
        auto it = config->find("aiName");
        if (it != config->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::string(kDefaultAiName);
}

std::optional<std::string> command_after_name(std::string_view text) {
    return command_after_name(text, configured_ai_name());
}

// With the name "Nova", "Hey Nova, open CRM" matches "hey nova" at 0; the scan starts at 8, skips
// the comma and blank, and returns "open CRM" from 10. The name may stand anywhere in the text,
// but only the first place where each pattern occurs is tried.
std::optional<std::string> command_after_name(std::string_view text, std::string_view name) {
    const std::string lower = unicode::to_lower(text);
    const std::string lower_name = unicode::to_lower(name);
    for (const std::string& pattern : {"hey " + lower_name, lower_name}) {
        // An empty pattern would be found at position 0 and make every text a command.
        if (pattern.empty()) continue;
        const auto at = lower.find(pattern);
        if (at == std::string::npos) continue;
        std::size_t i = at + pattern.size();
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == ',' || lower[i] == '.')) ++i;
        // A name with nothing behind it is not a command. If neither pattern leaves a rest, the
        // result is none.
        if (i >= lower.size()) continue;
        // Lower-casing may change byte lengths before the match; then the
        // rest is taken from the lower-cased text rather than mid-character.
        if (lower.size() == text.size()) return std::string(text.substr(i));
        return lower.substr(i);
    }
    return std::nullopt;
}

void route_spoken_command(app::App* app, const std::string& text) { route_spoken_command(app_emitter(app), text); }

void route_spoken_command(const EmitFn& emit, const std::string& text) {
    // While a support voice session is active the text is dropped, with no event and no console
    // line.
    if (support_voice_session_active()) return;
    console_line("🤖 Processing voice command: '" + text + "'");
    const std::string name = configured_ai_name();
    bool follow_up = false;
    if (try_home_navigation(emit, text, name, follow_up)) return;
    // After a follow-up the first part has already been opened, and a table match would navigate a
    // second time and end the command unanswered.
    if (!follow_up) {
        if (try_section(emit, text)) return;
        if (try_navigation_table(emit, text)) return;
    }

    // 1500 milliseconds from now. This point is reached only when the navigation above did not
    // finish the command, so plain navigation leaves the microphone limit alone.
    const std::uint64_t until = now_ms() + 1500;
    raise_mic_suppressed_until(until);
    emit_voice_event(emit, "voice-state", Json("searching"));
    // Shows the user's words at once with an empty reply, as the answer may take long; the answer
    // follows in a later event with the same user text.
    emit_voice_chat(emit, text, "");

    const std::string heard = hearing_form(text);
    // The whole text must match, so "can you hear me now" goes to the answerer. This fixed reply
    // needs neither the bridge nor the backend.
    if (std::find(std::begin(kHearingChecks), std::end(kHearingChecks), heard) != std::end(kHearingChecks)) {
        emit_voice_chat(emit, text, std::string(kHearingAnswer));
        speak_text(emit, std::string(kHearingAnswer), configured_voice_id());
        return;
    }
    SpokenAnswerer answerer;
    {
        // The function is copied under the lock and called after its release. An answer can take
        // long, and an answerer that itself calls the setter would otherwise block on the same
        // mutex.
        std::lock_guard lock(answerer_mutex);
        answerer = test_answerer;
    }
    if (answerer) {
        answerer(emit, text, name);
        return;
    }
    answer_spoken_request(emit, text, name);
}

}  // namespace qv::voice
