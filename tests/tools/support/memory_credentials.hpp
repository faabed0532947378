#pragma once
// An in-memory credential store in place of the system's, for a test.
#include <memory>
#include <string>

#include "platform/credential_store.hpp"

namespace qv::testing {

// Puts an in-memory credential store in place for the life of the object.
class MemoryCredentials {
  public:
    MemoryCredentials() : store_(platform::make_memory_credential_store()) {
        platform::set_credential_store(store_);
    }
    ~MemoryCredentials() { platform::set_credential_store(nullptr); }
    MemoryCredentials(const MemoryCredentials&) = delete;
    MemoryCredentials& operator=(const MemoryCredentials&) = delete;
    platform::CredentialStore& store() { return *store_; }
    // The text of an entry of the program's service, or "<none>".
    std::string entry(const std::string& name);

  private:
    std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace qv::testing
