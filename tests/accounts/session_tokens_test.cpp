/*
 * Checks how the signed-out marker, the account refresh token and the Team refresh token act on
 * each other. The tests write entries straight into an in-memory store, while the code under test
 * goes through a wrapper around the same store that can be told to fail. Set-up writes therefore
 * bypass injected failures, yet both sides see the same entries.
 */
#include "accounts/session_tokens.hpp"

#include <gtest/gtest.h>

#include "accounts/accounts_support.hpp"
#include "accounts/verified_account.hpp"
#include "settings/credentials.hpp"

namespace qv::accounts {
namespace {

class SessionTokensTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_credential_store(store_); }
    void TearDown() override { platform::set_credential_store(nullptr); }
    void put(std::string_view entry, std::string_view text) {
        ASSERT_TRUE(inner_->write(settings::kCredentialService, entry, text).ok());
    }
    // Declared before store_, because members are initialised in this order and the wrapper is
    // built from this pointer.
    std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
    std::shared_ptr<testing::FailingStore> store_ = std::make_shared<testing::FailingStore>(inner_);
};

TEST_F(SessionTokensTest, OnlyTheDigitOneIsTheSignedOutMarker) {
    put(kRefreshTokenEntry, "tok");
    // "11" would pass a prefix comparison and "true" a truth test; the marker has to equal "1"
    // exactly.
    for (const char* marker : {"0", "true", "11", ""}) {
        put(kSignedOutEntry, marker);
        EXPECT_FALSE(*get_auth_session_signed_out()) << marker;
        EXPECT_EQ(get_refresh_token(), "tok") << marker;
    }
    put(kSignedOutEntry, "1");
    EXPECT_TRUE(*get_auth_session_signed_out());
    EXPECT_EQ(get_refresh_token(), "") << "a token restored by other means stays hidden";
}

TEST_F(SessionTokensTest, SigningOutAlsoSignsTheTeamAccountOut) {
    // No fixed clock is installed here, so the expiry is counted from the current account time.
    testing::sign_in_directly(testing::kAccountA, *account_clock_now() + 600);
    ASSERT_TRUE(save_refresh_token("", true).ok());
    EXPECT_FALSE(verified_team_account_signed_in());
    EXPECT_TRUE(*get_auth_session_signed_out());
}

TEST_F(SessionTokensTest, StoreFailuresAnswerTheirSentences) {
    put(kRefreshTokenEntry, "tok");
    // Failures stay on for the three saves below and end with fail_after(-1). Clearing stops at
    // the marker, before the token is touched, which is why "tok" can still be read.
    store_->fail_after(0);
    EXPECT_EQ(clear_refresh_token().error(), "Could not save local sign-out state");
    EXPECT_EQ(get_refresh_token(), "tok") << "the token stays when the marker could not be set";
    EXPECT_EQ(save_refresh_token("t2", false).error(), "Could not save account refresh credential");
    EXPECT_EQ(save_team_refresh_token("team").error(),
              "Failed to save team refresh token: Platform secure storage failure: injected");
    store_->fail_after(-1);
    EXPECT_TRUE(save_team_refresh_token("").ok()) << "deleting a missing Team token is no error";
    EXPECT_EQ(get_team_refresh_token(), "");
}

}  // namespace
}  // namespace qv::accounts
