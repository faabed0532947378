#pragma once
// Shared by the trading suites: the real Secret Service store under a service
// name of this test's own, so nothing another suite keeps is touched, and the
// recording fake backend of tests/tools/fake_trade_backend.js.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_info.hpp"
#include "settings/credentials.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// Every call goes to the session's Secret Service, "quorvel" replaced by a
// name unique to this process; entries written are removed at the end.
class OwnServiceStore : public platform::CredentialStore {
  public:
    OwnServiceStore()
        : inner_(platform::make_secret_service_store()),
          service_("quorvel-test-trading-" + std::to_string(platform::current_pid())) {}
    ~OwnServiceStore() override {
        for (const auto& name : written_) (void)inner_->remove(service_, name);
    }
    Result<std::optional<std::string>> read(std::string_view, std::string_view entry) override {
        ++reads;
        return inner_->read(service_, entry);
    }
    Result<void> write(std::string_view, std::string_view entry, std::string_view text) override {
        {
            std::lock_guard lock(mu_);
            written_.insert(std::string(entry));
        }
        return inner_->write(service_, entry, text);
    }
    Result<bool> remove(std::string_view, std::string_view entry) override {
        return inner_->remove(service_, entry);
    }
    Result<std::vector<std::string>> list(std::string_view) override { return inner_->list(service_); }

    std::atomic<int> reads{0};

  private:
    std::shared_ptr<platform::CredentialStore> inner_;
    std::string service_;
    std::mutex mu_;
    std::set<std::string> written_;
};

// Installs an OwnServiceStore as the program's store for one test.
class OwnKeyring {
  public:
    OwnKeyring() : store_(std::make_shared<OwnServiceStore>()) { platform::set_credential_store(store_); }
    ~OwnKeyring() { platform::set_credential_store(nullptr); }
    OwnServiceStore& store() { return *store_; }
    void put(const std::string& entry, const std::string& text) {
        auto w = store_->write(settings::kCredentialService, entry, text);
        ASSERT_TRUE(w) << w.error();
    }

  private:
    std::shared_ptr<OwnServiceStore> store_;
};

// The recording fake as the runner's backend script, for one test.
class FakeTradeBackend {
  public:
    FakeTradeBackend()
        : tree_((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_trade_backend.js")), dir_(make_temp_dir("qv-fake-trade-")) {
        env_.set("FAKE_TRADE_DIR", dir_.string());
        script(R"({"stdout":"{\"success\":true,\"data\":null}"})");
    }
    ~FakeTradeBackend() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void script(const char* json_text) { write_file(dir_ / "script.json", json_text); }
    void script(const nlohmann::json& j) { write_file(dir_ / "script.json", j.dump()); }
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "log.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void clear_runs() { std::filesystem::remove(dir_ / "log.jsonl"); }

  private:
    BackendTree tree_;
    std::filesystem::path dir_;
    ScopedEnv env_;
};

}  // namespace qv::testing
