/*
 * Turns a notes file or a Git work tree into a list of one-line changes. scan_updates_source
 * chooses between them by the type of the path, while git_get_changelog goes straight to the Git
 * query. That query finds a starting tag, builds a revision range from it and lists the commit
 * subjects in the range. Its git commands all go through run_git, which adds the guard settings
 * and the time limit. Failed tag lookups lead to a wider or default range, whereas a failure of
 * the final log is reported.
 */
#include "shell_commands/update_sources.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/bounded_read.hpp"
#include "platform/process.hpp"
#include "shell_commands/lines.hpp"
#include "util/json_utf8.hpp"

namespace qv::shell_commands {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNotesEntries = 40;
// A notes file is read whole; a larger one is no notes file.
constexpr std::uint64_t kMaxNotesBytes = 1024 * 1024;
// A repository that makes git hang must not hold the window for ever.
constexpr auto kGitRunLimit = std::chrono::seconds(30);

// Symbolic links are followed, and a path whose status cannot be read counts as missing. `st` is
// handed back so that the caller can tell a file from a folder without asking again.
bool path_exists(const std::string& path, fs::file_status& st) {
    std::error_code ec;
    st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Result<ChangeList> read_notes_file(const std::string& path) {
    auto read = platform::read_file_capped(fs::path(path), kMaxNotesBytes);
    if (!read) return err("Cannot read file: " + read.error());
    if (read->too_large) return err("Cannot read file: a notes file may hold at most 1 MiB");
    const std::string* text = &read->bytes;
    if (!json::is_valid_utf8(*text))
        return err("Cannot read file: the file is not valid UTF-8 text");
    return parse_notes(*text);
}

// A git that ran and exited with an error still yields a GitRun, with success false; a failed
// Result means that there was no finished run to look at.
struct GitRun {
    bool success = false;
    std::string out;
    std::string err;
};

// Settings that keep a repository's own configuration from starting
// programs while we look at it.
const std::vector<std::string>& git_guard_args() {
    static const std::vector<std::string> args = {"-c",
                                                  "core.fsmonitor=",
                                                  "-c",
                                                  "core.hooksPath=/dev/null",
                                                  "-c",
                                                  "log.showSignature=false",
                                                  "--no-optional-locks"};
    return args;
}

// The error is the reason git could not be run (not started, or over time).
Result<GitRun> run_git(const std::string& folder, const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.program = "git";
    // These are options of git itself, so they must stand before the subcommand with which `args`
    // begins.
    o.args = git_guard_args();
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = platform::current_environment();
    o.cwd = folder;
    o.std_in = platform::Stdio::null_device();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) return std::move(child).take_error();
    auto collected = child->collect(platform::deadline_after(kGitRunLimit));
    // Output that is still open counts as unfinished even after git has exited, since another
    // process may hold the pipe. The whole group is killed, and the wait then collects git's exit.
    if (!collected || !collected->status || !collected->output_closed) {
        (void)child->kill_group();
        (void)child->wait();
        if (!collected) return std::move(collected).take_error();
        return err("git did not finish within 30 seconds");
    }
    GitRun r;
    r.success = collected->status->success();
    r.out = std::move(collected->out);
    r.err = std::move(collected->err);
    return r;
}

// Trimmed standard output of a successful run with valid UTF-8, else none.
std::optional<std::string> git_text(const std::string& folder,
                                    const std::vector<std::string>& args) {
    auto r = run_git(folder, args);
    if (!r || !r->success || !json::is_valid_utf8(r->out)) return std::nullopt;
    // Git ends its answer with a newline, which must not get into the revision names built from
    // it.
    return std::string(trim_unicode(r->out));
}

ChangeList non_blank_lines(std::string_view text) {
    ChangeList out;
    for (auto line : split_lines(text)) {
        auto t = trim_unicode(line);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

}  // namespace

ChangeList parse_notes(std::string_view text) {
    ChangeList out;
    for (auto raw : split_lines(text)) {
        // Counts entries kept, not lines read, so headings and blank lines do not use up the
        // limit.
        if (out.size() >= kMaxNotesEntries) break;
        std::string_view line = trim_unicode(raw);
        if (line.empty() || line.front() == '#') continue;
        // The space is required, so "**Bold** text" stays as it is. One marker is dropped at most:
        // "- 1. Fix" becomes "1. Fix".
        if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') &&
            line[1] == ' ') {
            line = trim_unicode(line.substr(2));
        } else if (line.size() >= 3 && (line[0] == '1' || line[0] == '2' || line[0] == '3') &&
                   line[1] == '.' && line[2] == ' ') {
            line = trim_unicode(line.substr(3));
        }
        if (line.empty()) continue;
        out.emplace_back(line);
    }
    return out;
}

Result<ChangeList> run_git_query(const std::string& folder) {
    fs::file_status st;
    if (!path_exists(folder, st)) return err("Path does not exist");

    // Asks only where the work tree is: unlike "status" it reads no file
    // contents, so no filter driver of the repository runs.
    auto inside = run_git(folder, {"rev-parse", "--is-inside-work-tree"});
    // Success alone is not enough: inside a ".git" directory the command succeeds but prints
    // "false".
    if (!inside || !inside->success || trim_unicode(inside->out) != "true") {
        return err("Selected folder is not a valid Git repository");
    }

    // Empty when no tag can be reached from HEAD or the lookup failed; the last 20 commits are
    // then listed.
    std::string latest = git_text(folder, {"describe", "--tags", "--abbrev=0"}).value_or("");
    std::string selector;
    if (latest.empty()) {
        selector = "-20";
    } else {
        size_t count = 0;
        auto since = run_git(
            folder, {"log", "--format=%s", "--no-merges", "--end-of-options", latest + "..HEAD"});
        if (since && since->success && json::is_valid_utf8(since->out))
            count = non_blank_lines(since->out).size();
        std::string base = latest;
        // Fewer than two changes since the newest tag make a thin list, so it starts one tag
        // earlier. With HEAD on v1.1 and v1.0 before it, "v1.1..HEAD" has no entries and
        // "v1.0..HEAD" is used. Without an earlier tag the base stays as it was.
        if (count < 2) {
            // The "^" starts the search at the tagged commit's first parent, so the same tag is
            // not found again.
            auto before = git_text(
                folder, {"describe", "--tags", "--abbrev=0", "--end-of-options", latest + "^"});
            if (before && !before->empty()) base = *before;
        }
        selector = base + "..HEAD";
    }

    std::vector<std::string> args = {"log", "--format=%s", "--no-merges"};
    // "-20" is an option and has to be read as one; after --end-of-options git would take it for a
    // revision.
    if (selector == "-20") {
        args.push_back(selector);
    } else {
        args.push_back("--end-of-options");
        args.push_back(selector);
    }
    auto log = run_git(folder, args);
    if (!log) return err("Failed to execute git log: " + log.error());
    // Git's own message is shown here, whereas the line above covers a git that did not start or
    // did not finish.
    if (!log->success) return err("git log failed: " + json::to_valid_utf8(log->err));
    // Subjects that are not valid UTF-8 are repaired, so one odd commit does not cost the whole
    // list.
    return non_blank_lines(json::to_valid_utf8(log->out));
}

Result<ChangeList> scan_updates_source(const std::string& path) {
    fs::file_status st;
    if (!path_exists(path, st)) return err("Path does not exist");
    if (st.type() == fs::file_type::regular) return read_notes_file(path);
    if (st.type() == fs::file_type::directory) return run_git_query(path);
    // Reached by things such as sockets, pipes and devices.
    return err("Path is neither a file nor a directory");
}

Result<ChangeList> git_get_changelog(const std::string& repo_path) {
    return run_git_query(repo_path);
}

}  // namespace qv::shell_commands
