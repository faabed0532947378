#pragma once
// Helpers of the settings suites.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// Puts an in-memory credential store in place for the life of the object.
class MemoryCredentials {
  public:
    MemoryCredentials() : store_(platform::make_memory_credential_store()) {
        platform::set_credential_store(store_);
    }
    ~MemoryCredentials() { platform::set_credential_store(nullptr); }
    platform::CredentialStore& store() { return *store_; }
    // The text of an entry of the program's service, or "<none>".
    std::string entry(const std::string& name);

  private:
    std::shared_ptr<platform::CredentialStore> store_;
};

// Runs qv-invoke with the calls (name, arguments JSON, ...) in a private
// session bus with its own unlocked keyring, so the Secret Service store is
// the real one and no other test sees its entries.
RunResult invoke_in_session(const TempHome& home, const std::vector<std::string>& calls);

// One parsed reply line per call.
std::vector<nlohmann::json> replies(const RunResult& r);

std::filesystem::path config_file(const TempHome& home);

}  // namespace qv::testing
