#pragma once
// Process environment. Reads are fresh every call: several settings are
// meant to be picked up without a restart.
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// The value of a variable, or none when it is unset. An empty value is a value.
std::optional<std::string> get_env(const std::string& name);
// Sets a variable for this process and the children it starts later.
bool set_env(const std::string& name, const std::string& value);
bool unset_env(const std::string& name);
// Every variable as "NAME=value", taken under the same lock as the calls above.
std::vector<std::string> environment_snapshot();

}  // namespace qv::platform
