#include "tools/support/memory_credentials.hpp"

namespace qv::testing {

std::string MemoryCredentials::entry(const std::string& name) {
    auto r = store_->read("quorvel", name);
    if (!r || !*r) return "<none>";
    return **r;
}

}  // namespace qv::testing
