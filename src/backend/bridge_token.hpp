#pragma once
// The bridge admin token of this process: drawn once from the secure random
// source (128 bits, written as decimal digits) and the same for every user
// afterwards. A new process has a new token.
#include <string>

namespace qv::backend {

const std::string& bridge_admin_token();

}  // namespace qv::backend
