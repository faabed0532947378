#pragma once
// A private folder of ours for short-lived files that hold messages, secrets
// or speech: $XDG_RUNTIME_DIR/quorvel/<name>, or <temp>/quorvel-<uid>/<name>,
// each level created when missing and checked (a real folder, ours, mode
// 0700) on every call.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qv::paths {

Result<std::filesystem::path> private_dir(std::string_view name);

// <temp>/quorvel-<uid>, checked the same way: the home of private files when
// $XDG_RUNTIME_DIR is unset.
Result<std::filesystem::path> private_temp_dir();

}  // namespace qv::paths
