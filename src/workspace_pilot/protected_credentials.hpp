#pragma once
// The pilot's entries in the credential store (service "quorvel"): device
// sessions, their renewals and the temporary material of joins. Each call
// re-checks the calling thread's verified-account scope where it reads or
// writes a secret.
#include <memory>
#include <string>

#include "platform/credential_store.hpp"
#include "util/result.hpp"

namespace qv::workspace_pilot {

struct ProtectedCredential {
    std::shared_ptr<platform::CredentialStore> store;
    std::string entry;
};

Result<ProtectedCredential> open_protected_credential(const std::string& entry);
// The entry's secret; "This device needs to connect again" when it cannot be
// read or does not exist.
Result<std::string> require_device_session(const std::string& entry);
// Creates or overwrites the entry.
Result<void> save_protected_credential(const std::string& entry, const std::string& text);
// Deleting an entry that is not there is a failure too.
Result<void> remove_temporary_customer_credential(const ProtectedCredential& credential);
Result<void> remove_temporary_credential(const ProtectedCredential& credential);

}  // namespace qv::workspace_pilot
