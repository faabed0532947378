/*
 * Recognises by name the temporary files and restore folders a killed run can leave behind, and
 * deletes those whose process is gone. The name parsers yield a process id; the removal functions
 * then check that this process no longer exists and that the entry itself belongs to this user,
 * and delete only after both. Start-up runs them over the data directory, the staging folder and
 * the data directory's parent. File system errors end a walk or skip an entry quietly.
 */
#include "main/leftover_files.hpp"

#include <system_error>

#include "backend/staging.hpp"
#include "platform/file_owner.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_info.hpp"
#include "platform/user_dirs.hpp"

namespace qv::startup {
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
    // An empty piece, as two separators in a row produce, is not a number. Nineteen digits is the
    // longest run that fits 64 unsigned bits whatever the digits are.
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint32_t> pid_of(std::string_view digits) {
    // 4294967295, the largest 32-bit id, has ten digits, so the sum below cannot overflow 64 bits;
    // 4294967296 passes here and is refused by the range check.
    if (!all_digits(digits) || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Zero is refused, which leaves 0 free for restoring_folder_owner to mean "names no process".
    if (v == 0 || v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Splits `s` at `sep`.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // The pieces are views into the caller's text. There is at least one, and empty ones are kept:
    // "a..b" split at '.' gives "a", "" and "b", so a malformed name fails the callers' counts or
    // digit checks.
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool strip(std::string_view& s, std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from sharing characters. On failure `s` is left as
    // it was.
    if (s.size() < prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix))
        return false;
    s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
    return true;
}

// The files of the data directory that the settings writer and the small
// state-file writer replace through BASE.tmp.PID.N.
constexpr std::string_view kReplacedThroughTemp[] = {
    "config.json.tmp.",          "personality.md.tmp.",  "user-profile.md.tmp.",
    "wallets.json.tmp.",         "businesses.json.tmp.", "trading-limits.json.tmp.",
    "calendar-entries.json.tmp."};

}  // namespace

std::optional<std::uint32_t> temp_file_writer(std::string_view name) {
    std::string_view rest = name;
    for (std::string_view base : kReplacedThroughTemp) {
        rest = name;
        if (!strip(rest, base, "")) continue;
        auto parts = split(rest, '.');
        if (parts.size() != 2 || !all_digits(parts[1])) return std::nullopt;
        // "config.json.tmp.4321.7" leaves "4321.7" and yields 4321. Once a base has matched, no
        // other form is tried.
        return pid_of(parts[0]);
    }
    // Staged arguments: qvmsg_MS_PID_N.txt
    rest = name;
    if (strip(rest, "qvmsg_", ".txt")) {
        auto parts = split(rest, '_');
        if (parts.size() != 3 || !all_digits(parts[0]) || !all_digits(parts[2])) return std::nullopt;
        return pid_of(parts[1]);
    }
    // Dispatch texts: qv_PURPOSE_PID_NS_N.tmp (the purpose may hold '_')
    rest = name;
    if (strip(rest, "qv_", ".tmp")) {
        auto parts = split(rest, '_');
        if (parts.size() < 4) return std::nullopt;
        const auto n = parts.size();
        if (!all_digits(parts[n - 1]) || !all_digits(parts[n - 2])) return std::nullopt;
        // Counted from the end because of the purpose: "qv_daily_report_4321_55_3.tmp" has five
        // pieces, and the third from last is 4321.
        return pid_of(parts[n - 3]);
    }
    return std::nullopt;
}

std::vector<fs::path> remove_leftover_temp_files(const std::vector<fs::path>& folders) {
    std::vector<fs::path> removed;
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& file = it->path();
            auto writer = temp_file_writer(file.filename().string());
            // If the system has since given the id to another process, the file stays until a
            // later start finds the id free.
            if (!writer || platform::process_exists(*writer)) continue;
            // Checked on the entry itself: a link with such a name, or a file
            // someone else put there, is not ours to remove.
            if (!platform::own_regular_file_no_follow(file)) continue;
            std::error_code rm;
            // `rm` is separate from `ec`, so one file that cannot be removed does not end the
            // walk.
            if (fs::remove(file, rm)) removed.push_back(file);
        }
    }
    return removed;
}

std::optional<std::uint32_t> restoring_folder_owner(std::string_view name,
                                                    std::string_view data_dir_name) {
    // Every name starts with an empty string, so without this test a bare ".restoring-..." folder
    // would match.
    if (data_dir_name.empty() || !name.starts_with(data_dir_name)) return std::nullopt;
    std::string_view rest = name.substr(data_dir_name.size());
    if (!strip(rest, ".restoring-", "")) return std::nullopt;
    // YYYY-MM-DD-HHMMSS, then -PID-N or (earlier versions) -N.
    auto parts = split(rest, '-');
    // The stamp holds three hyphens and so gives four pieces; N makes five, PID and N make six.
    if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
    constexpr std::size_t kStampWidths[] = {4, 2, 2, 6};
    for (std::size_t i = 0; i < 4; ++i)
        if (parts[i].size() != kStampWidths[i] || !all_digits(parts[i])) return std::nullopt;
    if (!all_digits(parts.back())) return std::nullopt;
    if (parts.size() == 5) return 0u;
    return pid_of(parts[4]);
}

std::vector<fs::path> remove_leftover_restore_folders(
    const fs::path& data_dir, const std::function<bool()>& other_runs_of_ours) {
    std::vector<fs::path> removed;
    // Holds the answer after the first folder that needs it, so the question is not asked again
    // for the next one.
    std::optional<bool> others;
    // A path that ends in a separator has an empty filename, and then no folder matches.
    const std::string data_name = data_dir.filename().string();
    std::error_code ec;
    fs::directory_iterator it(data_dir.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& folder = it->path();
        auto owner = restoring_folder_owner(folder.filename().string(), data_name);
        if (!owner) continue;
        if (*owner == 0) {
            if (!others) others = other_runs_of_ours();
            if (*others) continue;
        } else if (platform::process_exists(*owner)) {
            continue;
        }
        // Checked on the entry itself: a link with such a name is left, and
        // what it points to is never walked.
        if (!platform::own_directory_no_follow(folder)) continue;
        std::error_code rm;
        fs::remove_all(folder, rm);
        // remove_all may fail halfway; the folder is then not reported, and a later start can
        // match its name again.
        if (!rm) removed.push_back(folder);
    }
    return removed;
}

namespace {

// Whether another process of this user runs this very program.
bool other_runs_of_this_program() {
    const auto exe = platform::current_executable_path();
    // When our own path is unknown, another run is assumed, so folders that name no process are
    // kept.
    if (!exe) return true;
    const auto self = platform::current_pid();
    for (const auto& p : platform::process_snapshot())
        if (p.pid != self && platform::process_is_own_run_of(p.pid, *exe)) return true;
    return false;
}

}  // namespace

// Either directory may be unavailable and is then left out; the restore folders are looked for
// only when the data directory is known.
void remove_leftover_temp_files_at_start() {
    std::vector<fs::path> folders;
    const auto data = platform::data_dir();
    if (data) folders.push_back(*data);
    if (auto staging = backend::staging_dir()) folders.push_back(*staging);
    (void)remove_leftover_temp_files(folders);
    if (data) (void)remove_leftover_restore_folders(*data, other_runs_of_this_program);
}

}  // namespace qv::startup
