/*
 * Keeps one replaceable check behind a mutex and runs a copy of it outside the lock, so a slow
 * check blocks no other thread.
 */
#include "backend/account_scope.hpp"

#include <mutex>

namespace qv::backend {
namespace {

std::mutex g_mu;
AccountScopeCheck g_check;

}  // namespace

void set_account_scope_check(AccountScopeCheck check) {
    std::lock_guard lock(g_mu);
    g_check = std::move(check);
}

Result<void> check_account_scope() {
    AccountScopeCheck check;
    {
        std::lock_guard lock(g_mu);
        check = g_check;
    }
    if (!check) return {};
    return check();
}

}  // namespace qv::backend
