/*
 * Reads, saves and deletes single named entries in the platform credential store, all under one
 * service name. Reading and saving check the account scope before they open the store, so a failed
 * check stops them early. Removal takes a credential opened beforehand and goes straight to its
 * store.
 */
#include "workspace_pilot/protected_credentials.hpp"

#include "accounts/verified_account.hpp"
#include "settings/credentials.hpp"

namespace qv::workspace_pilot {
namespace {

Result<void> remove_entry(const ProtectedCredential& c, const char* failure) {
    auto removed = c.store->remove(settings::kCredentialService, c.entry);
    // A failed call and a call that answers false end in the same message, which the caller
    // supplies.
    if (!removed || !*removed) return err(failure);
    return {};
}

}  // namespace

Result<ProtectedCredential> open_protected_credential(const std::string& entry) {
    auto store = platform::credential_store();
    if (!store || entry.empty()) return err("Protected credential storage unavailable");
    return ProtectedCredential{std::move(store), entry};
}

Result<std::string> require_device_session(const std::string& entry) {
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto c, open_protected_credential(entry));
    auto text = c.store->read(settings::kCredentialService, c.entry);
    // Two layers are tested: whether the read worked, then whether it found an entry. An existing
    // entry with empty text still succeeds.
    if (!text || !*text) return err("This device needs to connect again");
    return std::move(**text);
}

Result<void> save_protected_credential(const std::string& entry, const std::string& text) {
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto c, open_protected_credential(entry));
    if (!c.store->write(settings::kCredentialService, c.entry, text))
        return err("Could not save the protected connection credential");
    return {};
}

Result<void> remove_temporary_customer_credential(const ProtectedCredential& credential) {
    return remove_entry(credential, "Cannot remove temporary customer credential");
}

Result<void> remove_temporary_credential(const ProtectedCredential& credential) {
    return remove_entry(credential, "Cannot remove temporary credential");
}

}  // namespace qv::workspace_pilot
