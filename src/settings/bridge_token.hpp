#pragma once
// The second application folder ($APPDATA/.dravik) and the bridge admin
// token: the one this process draws for its bridge and backend children, and
// the one our own callers present to the bridge.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::settings {

// The roaming application-data folder joined with ".dravik"; none when
// there is no such folder. Not created.
std::optional<std::filesystem::path> appdata_dir();

// The token of this process, the one its bridge and backend children get:
// drawn once from the secure random source (128 bits, written as decimal
// digits) and the same for every caller afterwards.
const std::string& process_bridge_admin_token();

// The token in $APPDATA/.dravik/bridge-admin-token (trimmed), else the
// process token. Refused with the runtime mode's text while local workers
// are off.
Result<std::string> read_bridge_admin_token();

// Trims Unicode white space at both ends (a byte-order mark is not white space).
std::string trim_unicode_space(std::string_view text);

}  // namespace qv::settings
