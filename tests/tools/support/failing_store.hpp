#pragma once
// A credential store that passes every call to `inner` and fails writes
// once `fail_after` further writes have succeeded (negative: never), and
// reads of one entry named by `fail_reads_of`, as a locked or broken
// keyring would.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"

namespace qv::testing {

class FailingStore : public platform::CredentialStore {
  public:
    explicit FailingStore(std::shared_ptr<platform::CredentialStore> inner)
        : inner_(std::move(inner)) {}
    void fail_after(int writes) { left_ = writes; }
    int writes() const { return writes_; }
    void fail_reads_of(std::string entry) {
        std::lock_guard<std::mutex> hold(mu_);
        unreadable_ = std::move(entry);
    }
    Result<std::optional<std::string>> read(std::string_view s, std::string_view e) override {
        {
            std::lock_guard<std::mutex> hold(mu_);
            if (unreadable_ && *unreadable_ == e)
                return err("Couldn't access platform secure storage: injected");
        }
        return inner_->read(s, e);
    }
    Result<void> write(std::string_view s, std::string_view e, std::string_view t) override {
        if (left_ == 0) return err("Platform secure storage failure: injected");
        if (left_ > 0) --left_;
        ++writes_;
        return inner_->write(s, e, t);
    }
    // Removals fail once `removals` further removals have succeeded.
    void fail_removals_after(int removals) { removals_left_ = removals; }
    Result<bool> remove(std::string_view s, std::string_view e) override {
        if (removals_left_ == 0) return err("Platform secure storage failure: injected");
        if (removals_left_ > 0) --removals_left_;
        return inner_->remove(s, e);
    }
    Result<std::vector<std::string>> list(std::string_view s) override { return inner_->list(s); }

  private:
    std::shared_ptr<platform::CredentialStore> inner_;
    std::atomic<int> left_{-1};
    std::atomic<int> writes_{0};
    std::atomic<int> removals_left_{-1};
    std::mutex mu_;
    std::optional<std::string> unreadable_;
};

}  // namespace qv::testing
