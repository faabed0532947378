// Placeholder until the lifecycle log lands.
#include "main/lifecycle_log.hpp"

#include <nlohmann/json.hpp>

namespace qv::lifecycle {
void append_lifecycle_event(const std::string&, nlohmann::json) {}
}  // namespace qv::lifecycle
