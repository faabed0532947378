/*
 * Turns a workspace's HEARTBEAT.md into settings and a list of checks. The text is checked for
 * UTF-8, then split into front matter and body. The front matter goes through yaml-cpp and strict
 * readers that throw Refusal at the first bad value, and parse_front_matter turns that into an
 * error result, so no exception of either kind leaves the loader. Settings that were given are
 * laid over the defaults, and checklist items are matched in the body alone. The compiled patterns
 * are the only state kept between calls.
 */
#include "heartbeat/heartbeat_file.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "heartbeat/pattern.hpp"
#include "platform/bounded_read.hpp"
#include "util/text.hpp"

namespace qv::heartbeat {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "HEARTBEAT.md";
constexpr const char* kReadFailure = "Failed to read HEARTBEAT.md: ";
constexpr const char* kParseFailure = "Failed to parse HEARTBEAT frontmatter: ";

// Under (?m) the anchors match at line ends too. Group 1 is the single character in the box and
// group 2 the item text without the space around it: "- [x] Disk [target=ui]" gives "x" and "Disk
// [target=ui]". A box with nothing in it, "[]", makes no item.
const Pattern& checklist_pattern() {
    static const Pattern p(R"((?m)^\s*[-*]\s+\[([ xX])\]\s+(.*?)\s*$)");
    return p;
}

// Matches any bracketed piece with something inside, not just the known tags, so "[note]" also
// vanishes from a check's text while "[]" stays.
const Pattern& bracketed_pattern() {
    static const Pattern p(R"(\[[^\]]+\])");
    return p;
}

// ---- the text ------------------------------------------------------------------

struct Split {
    // Empty optional when the text does not open with a fence; an empty string when the fences
    // hold nothing between them.
    std::optional<std::string> front_matter;
    std::string body;
};

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// line break adds no empty line, and a carriage return is dropped only before a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// Joins the lines from `from` up to but not including `to`, so equal bounds give an empty text.
// Line ends come out as plain line feeds.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t from,
                       std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

bool is_fence(std::string_view line) {
    return trim_unicode_space(line) == "---";
}

Split split_front_matter(const std::string& text) {
    const auto lines = split_lines(text);
    // A "---" further down does not open front matter; the whole text is then the body, unchanged.
    if (lines.empty() || !is_fence(lines[0])) return {std::nullopt, text};
    std::size_t close = 1;
    while (close < lines.size() && !is_fence(lines[close])) ++close;
    Split s;
    s.front_matter = join_lines(lines, 1, close);
    if (close < lines.size()) s.body = join_lines(lines, close + 1, lines.size());
    return s;
}

// ---- the front matter ----------------------------------------------------------

// A refusal of the front matter, at the node it is about.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const YAML::Mark& at, const std::string& what) {
    if (at.is_null()) throw Refusal(what);
    throw Refusal("line " + std::to_string(at.line + 1) + ", column " +
                  std::to_string(at.column + 1) + ": " + what);
}

// Plain scalars only: a quoted "5" or "true" is a text, not a number or a boolean.
bool is_plain(const YAML::Node& n) {
    // yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!".
    return n.IsScalar() && n.Tag() == "?";
}

std::string found(const YAML::Node& n) {
    if (n.IsSequence()) return "a list";
    if (n.IsMap()) return "a mapping";
    if (!is_plain(n)) return "the quoted text \"" + n.Scalar() + "\"";
    return "\"" + n.Scalar() + "\"";
}

bool all_digits(std::string_view s) {
    // Makes a lone "+" fail in read_unsigned, where nothing is left once the sign is removed.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Plain decimal digits, an optional "+" first, within `max`.
std::uint64_t read_unsigned(const YAML::Node& n, const std::string& key, std::uint64_t max,
                            const char* kind) {
    const std::string expected = "`" + key + "` must be " + kind;
    if (!is_plain(n)) refuse(n.Mark(), expected + ", not " + found(n));
    std::string_view s = n.Scalar();
    // Only gives "-5" a clearer message; "-x" falls through to the general refusal below.
    if (!s.empty() && s[0] == '-' && all_digits(s.substr(1)))
        refuse(n.Mark(), expected + ", not the negative number " + std::string(s));
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) refuse(n.Mark(), expected + ", not " + found(n));
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests v * 10 + d against max without computing it, so it cannot wrap. For a max of
        // 4294967295 and v = 429496729, a next digit 5 passes, since (max - 5) / 10 is 429496729,
        // while 6 gives 429496728 and is refused. `max` must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10)
            refuse(n.Mark(), expected + ", and " + n.Scalar() + " is too large");
        v = v * 10 + d;
    }
    return v;
}

// YAML 1.2 spellings only: "yes", "on" and their kind are not booleans.
bool read_bool(const YAML::Node& n, const std::string& key) {
    if (is_plain(n)) {
        const std::string& s = n.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") return true;
        if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    refuse(n.Mark(), "`" + key + "` must be a boolean (true or false), not " + found(n));
}

// Takes plain and quoted scalars alike and returns their characters, so an unquoted 09:00 works as
// a time. Its form is not checked here.
std::string read_text(const YAML::Node& n, const std::string& key) {
    if (!n.IsScalar()) refuse(n.Mark(), "`" + key + "` must be a text, not " + found(n));
    return n.Scalar();
}

// The values of the known keys of a mapping; a known key given twice is
// refused (yaml-cpp would keep both), a null value counts as absent.
std::map<std::string, YAML::Node> known_members(const YAML::Node& map,
                                                const std::set<std::string>& known) {
    std::map<std::string, YAML::Node> out;
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Keys that are not scalars, and unknown ones below, are passed over without an error.
        if (!it->first.IsScalar()) continue;
        const std::string key = it->first.Scalar();
        if (!known.count(key)) continue;
        // `seen` is kept apart from `out` so that a null entry counts too: "interval:" followed by
        // "interval: 5" is refused.
        if (!seen.insert(key).second) refuse(it->first.Mark(), "duplicate key `" + key + "`");
        if (!it->second.IsNull()) out.emplace(key, it->second);
    }
    return out;
}

ActiveHours read_active_hours(const YAML::Node& n) {
    if (!n.IsMap()) refuse(n.Mark(), "`activeHours` must be a mapping, not " + found(n));
    auto m = known_members(n, {"start", "end", "timezone", "daysOfWeek"});
    // A null `start` or `end` was dropped by known_members, so it is reported as missing too.
    for (const char* required : {"start", "end"})
        if (!m.count(required))
            refuse(n.Mark(), "`activeHours` is missing `" + std::string(required) + "`");
    ActiveHours a;
    a.start = read_text(m["start"], "start");
    a.end = read_text(m["end"], "end");
    if (m.count("timezone")) a.timezone = read_text(m["timezone"], "timezone");
    if (m.count("daysOfWeek")) {
        const YAML::Node& days = m["daysOfWeek"];
        if (!days.IsSequence())
            refuse(days.Mark(), "`daysOfWeek` must be a list, not " + found(days));
        std::vector<std::uint32_t> list;
        // Only the 32-bit limit is enforced on a day number. An empty list is kept as such,
        // distinct from an absent key.
        for (const auto& d : days)
            list.push_back(static_cast<std::uint32_t>(
                read_unsigned(d, "daysOfWeek", std::numeric_limits<std::uint32_t>::max(),
                              "a list of day numbers")));
        a.days_of_week = std::move(list);
    }
    return a;
}

HeartbeatFrontmatter read_front_matter(const std::string& text) {
    YAML::Node root = YAML::Load(text);
    HeartbeatFrontmatter f;
    // No lines, blank lines or comments only: a mapping without keys.
    if (root.IsNull()) return f;
    if (!root.IsMap())
        refuse(root.Mark(), "the front matter must be a mapping, not " + found(root));
    auto m = known_members(root, {"interval", "showOk", "showAlerts", "useIndicator", "enabled",
                                  "defaultTarget", "activeHours"});
    // The count test must precede m["interval"], because operator[] on a std::map would insert a
    // null node for an absent key, and the reader would refuse it.
    if (m.count("interval"))
        f.interval =
            read_unsigned(m["interval"], "interval", std::numeric_limits<std::uint64_t>::max(),
                          "an unsigned integer");
    if (m.count("showOk")) f.show_ok = read_bool(m["showOk"], "showOk");
    if (m.count("showAlerts")) f.show_alerts = read_bool(m["showAlerts"], "showAlerts");
    if (m.count("useIndicator")) f.use_indicator = read_bool(m["useIndicator"], "useIndicator");
    if (m.count("enabled")) f.enabled = read_bool(m["enabled"], "enabled");
    if (m.count("defaultTarget")) f.default_target = read_text(m["defaultTarget"], "defaultTarget");
    if (m.count("activeHours")) f.active_hours = read_active_hours(m["activeHours"]);
    return f;
}

// Refusals from the readers and syntax errors from yaml-cpp both end as an error with the same
// prefix.
Result<HeartbeatFrontmatter> parse_front_matter(const std::string& text) {
    try {
        return read_front_matter(text);
    } catch (const Refusal& e) {
        return err(kParseFailure + std::string(e.what()));
    } catch (const YAML::Exception& e) {
        std::string where = e.mark.is_null()
                                ? std::string()
                                : "line " + std::to_string(e.mark.line + 1) + ", column " +
                                      std::to_string(e.mark.column + 1) + ": ";
        // Uses msg instead of what(), which in yaml-cpp already contains a position of its own.
        return err(kParseFailure + where + e.msg);
    }
}

// Keys that were not given keep the defaults of HeartbeatConfig: with only "interval: 5", the
// interval is 5 and `enabled` stays true.
HeartbeatConfig apply(const HeartbeatFrontmatter& f) {
    HeartbeatConfig c;
    if (f.interval) c.interval = *f.interval;
    if (f.show_ok) c.show_ok = *f.show_ok;
    if (f.show_alerts) c.show_alerts = *f.show_alerts;
    if (f.use_indicator) c.use_indicator = *f.use_indicator;
    if (f.enabled) c.enabled = *f.enabled;
    if (f.default_target) c.default_target = *f.default_target;
    if (f.active_hours) c.active_hours = f.active_hours;
    return c;
}

// ---- the checklist -------------------------------------------------------------

HeartbeatCheck read_item(const std::string& box, const std::string& raw) {
    HeartbeatCheck c;
    // A ticked box switches the check off.
    c.enabled = box != "x" && box != "X";
    c.target = extract_bracket_tag(raw, "target");
    c.channel = extract_bracket_tag(raw, "channel");
    c.emoji = extract_bracket_tag(raw, "emoji");
    c.schedule = extract_bracket_tag(raw, "schedule");
    // The tags are read from the raw text above, before the brackets are removed here. "Disk Space
    // [target=ui]" becomes the text "Disk Space" with the id "disk-space", so changing a tag keeps
    // the id, and items with equal text share one.
    c.text = std::string(trim_unicode_space(bracketed_pattern().remove_all(raw)));
    c.id = check_id(c.text);
    return c;
}

std::optional<fs::path> find_file(const fs::path& workspace) {
    for (const fs::path& candidate : {workspace / kFileName, workspace / ".dravik" / kFileName,
                                      workspace / ".dovi" / kFileName}) {
        // With the error code, a lookup that fails does not throw; it counts as absent and the
        // next place is tried.
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_bracket_tag(const std::string& text, const std::string& key) {
    // One compiled pattern per key, kept for the life of the process.
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Pattern>> cache;
    const Pattern* p = nullptr;
    {
        // Guards the lookup and the insertion; matching happens after the release. The pointer
        // stays valid because entries are never erased and the map owns each pattern through a
        // unique_ptr.
        std::lock_guard lock(mu);
        auto it = cache.find(key);
        if (it == cache.end()) {
            std::unique_ptr<Pattern> made;
            try {
                // The key goes into the expression unescaped, so its special characters act as
                // pattern syntax. One that does not compile gives no value and is not cached. The
                // value needs at least one character, so "[target=]" does not match.
                made = std::make_unique<Pattern>("\\[" + key + R"(=([^\]]+)\])");
            } catch (const std::invalid_argument&) {
                return std::nullopt;
            }
            it = cache.emplace(key, std::move(made)).first;
        }
        p = it->second.get();
    }
    auto m = p->first(text);
    if (!m || m->size() < 2 || !(*m)[1]) return std::nullopt;
    return (*m)[1];
}

// "CPU > 90% (°C)" builds "cpu-90-c-" and the trim at the end leaves "cpu-90-c".
std::string check_id(const std::string& text) {
    std::string id;
    bool in_run = false;
    for (unsigned char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit) {
            // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small one
            // as it is.
            id += letter ? static_cast<char>(c | 0x20) : static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            // Every byte of a multi-byte character falls in the same run.
            id += '-';
            in_run = true;
        }
    }
    const auto first = id.find_first_not_of('-');
    // A text without ASCII letters or digits has an empty id.
    if (first == std::string::npos) return "";
    const auto last = id.find_last_not_of('-');
    return id.substr(first, last - first + 1);
}

Result<HeartbeatFile> load_heartbeat_file(const fs::path& workspace_dir) {
    HeartbeatFile out;
    auto path = find_file(workspace_dir);
    // A missing file is a success, with default settings and an empty list.
    if (!path) return out;

    auto read = platform::read_file_capped(*path, std::numeric_limits<std::uint64_t>::max());
    if (!read) return err(kReadFailure + read.error());
    const std::string& text = read->bytes;
    if (!text::is_valid_utf8(text))
        return err(std::string(kReadFailure) + "the file is not valid UTF-8");

    Split split = split_front_matter(text);
    if (split.front_matter) {
        // Bad front matter fails the whole load before the checklist is looked at.
        QV_TRY_ASSIGN(HeartbeatFrontmatter f, parse_front_matter(*split.front_matter));
        out.config = apply(f);
    }
    if (out.config.active_hours && out.config.active_hours->timezone)
        std::cerr << "[Heartbeat] activeHours timezone is not used: working hours follow this "
                     "computer's local time\n";

    // Checks keep the order of the file. Searching the body alone keeps list items of the front
    // matter from becoming checks.
    for (const auto& m : checklist_pattern().all(split.body))
        out.checks.push_back(read_item(m[1].value_or(""), m[2].value_or("")));
    return out;
}

}  // namespace qv::heartbeat
