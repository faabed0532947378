#pragma once
// Update sources on this computer: a notes file, or a Git working folder,
// read as a list of one-line changes.
//
// Git runs without a shell, with a time limit per run, and with the
// repository's ways of running programs switched off (fsmonitor, hooks,
// signature checks); revisions taken from the repository are passed after
// --end-of-options so a crafted tag name cannot become an option.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::shell_commands {

using ChangeList = std::vector<std::string>;

// A file is read as a notes file, a folder as a Git repository.
Result<ChangeList> scan_updates_source(const std::string& path);
Result<ChangeList> git_get_changelog(const std::string& repo_path);

// The entries of a notes file's text: bullets and "1. "-"3. " numbering
// dropped, headings and blank lines skipped, at most 40.
ChangeList parse_notes(std::string_view text);
Result<ChangeList> run_git_query(const std::string& folder);

}  // namespace qv::shell_commands
