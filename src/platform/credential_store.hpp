#pragma once
// The system's credential store: texts kept by (service, entry name).
//
// Implementations: Secret Service through libsecret (the program's store) and
// an in-memory store for tests of the code above this interface.
//
// Errors are whole sentences that name the kind of failure:
//   "Couldn't access platform secure storage: ..."  the store cannot be reached
//   "Platform secure storage failure: ..."           any other failure
//   "Password cannot be UTF-8 encoded"               a stored text that is not UTF-8
// A missing entry is not an error: `read` answers none, `remove` false.
// No call waits longer than a few seconds, whatever the store does.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::platform {

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The entry's text, or none when there is no such entry.
    virtual Result<std::optional<std::string>> read(std::string_view service,
                                                    std::string_view entry) = 0;
    // Creates the entry or replaces its text.
    virtual Result<void> write(std::string_view service, std::string_view entry,
                               std::string_view text) = 0;
    // True when an entry was removed, false when there was none.
    virtual Result<bool> remove(std::string_view service, std::string_view entry) = 0;
    // The names of the service's entries, sorted.
    virtual Result<std::vector<std::string>> list(std::string_view service) = 0;
    // Every entry of the service with its text, in one call to the store;
    // none for an entry whose text `read` would refuse. A store that cannot
    // read them together fails, and the caller reads them one by one.
    virtual Result<std::map<std::string, std::optional<std::string>>> read_all(
        std::string_view /*service*/) {
        return err("This credential store reads its entries one by one");
    }
};

// The Secret Service store of the user's session.
std::shared_ptr<CredentialStore> make_secret_service_store();
// A store that lives in this process only.
std::shared_ptr<CredentialStore> make_memory_credential_store();

// The store the program uses: Secret Service unless replaced.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the program's store (tests); none puts Secret Service back.
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace qv::platform
