#pragma once
// Start-up steps that run before the application exists.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::startup {

inline constexpr const char* kVerifyOption = "--verify-frontend-assets";
inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kVideoDecodeSwitch = "--disable-accelerated-video-decode";

// True when any argument, the program path included, is exactly the option.
bool wants_frontend_check(const std::vector<std::string>& args);

// Moves ~/.tovin to ~/.dravik when only the former exists: a rename, else a
// copy of everything followed by removal of what was copied.
void migrate_data_directory(std::ostream& out, std::ostream& err);

// Creates ~/.dravik with mode 0700, or closes it to 0700 when it is wider:
// it holds the user's settings, conversations and keys.
void make_data_directory_private();

// The new value of the browser-arguments variable for its current value
// (none when unset), or none when it stays as it is.
std::optional<std::string> browser_arguments_update(const std::optional<std::string>& current);

// Copies a folder tree into another and removes what was copied (links are
// not followed). Errors are skipped: what cannot be moved stays.
void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::startup
