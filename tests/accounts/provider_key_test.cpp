// Short-lived provider keys from OAuth credentials: renewed credentials the
// helper hands back are kept only while the connection is the one it read.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/accounts_support.hpp"
#include "accounts/oauth_store.hpp"
#include "accounts/verified_account.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/provider_keys.hpp"
#include "settings/provider_env.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;
using testing::kNow;

// Only the access text differs between calls, so a stored text shows which credentials won. The
// JSON type keeps its keys sorted, so parsing this text and dumping it again gives the same bytes.
std::string creds(const std::string& access) {
    return Json{{"access", access}, {"accountId", "acct-1"}, {"expires", 1.9e12}, {"refresh", "r"}}
        .dump();
}

class ProviderKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_oauth_hooks();
        platform::set_credential_store(platform::make_memory_credential_store());
        ASSERT_TRUE(reset_verified_account().ok());
        // The sign-in has to come before store(), which enters a verified account scope and would
        // be refused without an account.
        testing::sign_in_directly(testing::kAccountA, kNow + 1000);
        store(creds("a-1"));
        settings::forget_oauth_api_key("openai-codex");
        // The reply carries a-2 while the store holds a-1, so reading the store afterwards tells
        // whether the reply's credentials were written back.
        Json reply{{"success", true},
                   {"data", {{"apiKey", "k-new"}, {"newCredentials", Json::parse(creds("a-2"))}}}};
        env_.set("FAKE_REPLY_oauth_get_api_key", reply.dump());
    }
    void TearDown() override { platform::set_credential_store(nullptr); }
    // The guard stays alive until the function returns, so the write happens inside the account
    // scope. A failed ASSERT here leaves this helper, not the test that called it.
    void store(const std::string& text) {
        auto guard = enter_verified_account_scope();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(with_verified_account_connection("openai-codex", text).ok());
    }

    testing::TempHome home_;
    testing::FixedAccountClock clock_{kNow};
    testing::BackendTree tree_{(std::string(QV_SOURCE_DIR) + "/tests/accounts/fake_account_backend.js")};
    testing::ScopedEnv env_;
};

TEST_F(ProviderKeyTest, RenewedCredentialsAreCommittedWithTheKey) {
    auto key = backend::fetch_oauth_api_key("openai-codex");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "k-new");
    EXPECT_EQ(read_stored_credential_text("openai-codex"), Json::parse(creds("a-2")).dump());
}

TEST_F(ProviderKeyTest, AConnectionChangedDuringTheHelperRunKeepsTheNewerOne) {
    auto dir = testing::make_temp_dir("qv-started-");
    // The sleep holds the helper run open for 1.5 seconds, and the started file tells this thread
    // when the run has begun.
    env_.set("FAKE_HELPER_SLEEP_MS", "1500");
    env_.set("FAKE_STARTED_FILE", (dir / "started").string());
    auto fetched =
        std::async(std::launch::async, [] { return backend::fetch_oauth_api_key("openai-codex"); });
    // Waits at most 1200 x 25 ms, about 30 seconds, and goes on as soon as the file appears.
    for (int i = 0; i < 1200 && !std::filesystem::exists(dir / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(std::filesystem::exists(dir / "started"));
    // The account stays the same; just the connection's text changes from a-1 to the reconnected
    // one. The refusal below therefore comes from the changed connection, not from an ended
    // account scope.
    store(creds("reconnected"));
    EXPECT_FALSE(fetched.get().has_value()) << "a key for the replaced connection";
    // Read after get() has returned, so a late write of a-2 by the fetch would show here.
    EXPECT_EQ(read_stored_credential_text("openai-codex"), creds("reconnected"));
    std::filesystem::remove_all(dir);
}

TEST_F(ProviderKeyTest, WithoutAVerifiedAccountNoHelperRuns) {
    // Undoes the sign-in from SetUp but leaves the stored credentials, so the missing account
    // alone has to stop the fetch. The absent arguments file then shows that no helper was
    // started.
    ASSERT_TRUE(reset_verified_account().ok());
    auto args = home_.path() / "args.json";
    env_.set("FAKE_ARGS_FILE", args.string());
    EXPECT_FALSE(backend::fetch_oauth_api_key("openai-codex").has_value());
    EXPECT_FALSE(std::filesystem::exists(args));
}

}  // namespace
}  // namespace qv::accounts
