#pragma once
// The re-check of the calling thread's account scope, which the backend runner
// makes before a one-shot child starts and again after it ended. The accounts
// module installs the real check; without one every call passes, as it does
// outside a scope.
#include <functional>

#include "util/result.hpp"

namespace qv::backend {

using AccountScopeCheck = std::function<Result<void>()>;

void set_account_scope_check(AccountScopeCheck check);
Result<void> check_account_scope();

}  // namespace qv::backend
