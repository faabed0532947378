#pragma once
// Private folders and files for texts that hold messages or secrets.
//
// A private folder is a real folder (never a link) owned by the effective
// user, with mode 0700. Files in it are created exclusively (an existing
// name, a link included, is refused) with mode 0600.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::platform {

// Creates `dir` when missing (its parent must exist), then checks it as above
// and closes its mode to 0700. Fails when it is a link, not a folder, or owned
// by someone else.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Creates `file` exclusively with mode 0600 and writes `text` to it, flushed.
// A partly written file is removed.
Result<void> create_private_file(const std::filesystem::path& file, std::string_view text);

// A private folder of ours for short-lived files that hold messages, secrets
// or speech: $XDG_RUNTIME_DIR/quorvel/<name>, or <temp>/quorvel-<uid>/<name>,
// each level created when missing and checked as above on every call.
Result<std::filesystem::path> private_dir(std::string_view name);

// <temp>/quorvel-<uid>, checked the same way: the home of private files when
// $XDG_RUNTIME_DIR is unset.
Result<std::filesystem::path> private_temp_dir();

}  // namespace qv::platform
