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

}  // namespace qv::paths
