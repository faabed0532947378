#pragma once
// Publishing an update of the mobile companion app (developers only): runs
// `npx --no -- eas update --branch preview --message=MSG --non-interactive`
// in the companion project's folder, without a shell. "--no" keeps npx from
// fetching and running a package that is not installed in the project.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::shell_commands {

struct MobileUpdateReply {
    bool ok = false;     // the run exited with code 0
    std::string output;  // standard output then standard error, trimmed
};

// The companion project: DRAVIK_MOBILE_DIR, else "DravikMobile" in the home
// folder; none without either.
std::optional<std::filesystem::path> mobile_project_dir();

// The message after trimming ("Update" when nothing is left), with double
// quotes turned into apostrophes.
std::string mobile_update_message(const std::string& message);

Result<MobileUpdateReply> publish_mobile_update(const std::string& message);

}  // namespace qv::shell_commands
