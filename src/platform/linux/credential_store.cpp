// The program's credential store and the in-memory one.
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.hpp"

namespace qv::platform {
namespace {

// Keeps entries in a map keyed by the pair (service, entry), so one entry name can exist under
// several services. Each method holds mu_ throughout and returns copies.
class MemoryStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view entry) override {
        std::lock_guard lock(mu_);
        auto it = entries_.find({std::string(service), std::string(entry)});
        // A missing entry is a success holding an empty optional, not an error.
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Result<void> write(std::string_view service, std::string_view entry,
                       std::string_view text) override {
        std::lock_guard lock(mu_);
        entries_[{std::string(service), std::string(entry)}] = std::string(text);
        return {};
    }
    Result<bool> remove(std::string_view service, std::string_view entry) override {
        std::lock_guard lock(mu_);
        return entries_.erase({std::string(service), std::string(entry)}) > 0;
    }
    Result<std::vector<std::string>> list(std::string_view service) override {
        std::lock_guard lock(mu_);
        std::vector<std::string> names;
        // Keys sort by service and then entry, so the names come out sorted and without
        // duplicates.
        for (const auto& [key, text] : entries_) {
            if (key.first == service) names.push_back(key.second);
        }
        return names;
    }
    Result<std::map<std::string, std::optional<std::string>>> read_all(
        std::string_view service) override {
        std::lock_guard lock(mu_);
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& [key, text] : entries_) {
            if (key.first == service) out[key.second] = text;
        }
        return out;
    }

  private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

std::mutex g_store_mu;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store() {
    return std::make_shared<MemoryStore>();
}

// The default store is created on first use, under the lock, so concurrent first callers share
// one. The returned pointer keeps that store alive even if it is replaced later.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mu);
    if (!g_store) g_store = make_secret_service_store();
    return g_store;
}

// Passing null drops the current store, and the next credential_store() call creates the default
// one again.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mu);
    g_store = std::move(store);
}

}  // namespace qv::platform
