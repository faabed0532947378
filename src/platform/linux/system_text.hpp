#pragma once
// The system's sentence for an errno value.
#include <cstring>
#include <string>

namespace qv::platform {

inline std::string system_text(int error) {
    return std::strerror(error);
}

}  // namespace qv::platform
