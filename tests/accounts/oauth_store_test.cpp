/*
 * Checks how provider credentials are cut into pieces, saved, read back and tied to the verified
 * account, first on the pure helpers and then on a store. The store tests put a FailingStore
 * around an in-memory store or the session keyring, sign an account in under a fixed clock and
 * enter the account scope before they save. A save yields a connection with an id, and later steps
 * hand that connection back so that a change in between is noticed. The store and the account are
 * set for the whole process, so each fixture resets the account at its start and takes its store
 * out at its end.
 */
#include "accounts/oauth_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/accounts_support.hpp"
#include "accounts/oauth_commands.hpp"
#include "accounts/verified_account.hpp"
#include "platform/env.hpp"
#include "settings/credentials.hpp"
#include "tools/support/test_env.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;
using testing::k403;
using testing::kAccountA;
using testing::kAccountB;
using testing::kNow;

// Without padding and with a 36-character account id the text is 110 bytes, and pad adds one byte
// per character. The tests choose the number of pieces this way: pad 2600 gives 2710 bytes, which
// is 1200 + 1200 + 310, so three pieces.
std::string codex_credentials(const std::string& account, size_t pad = 0) {
    return Json{{"access", "acc-" + std::string(pad, 'a')},
                {"accountId", account},
                {"expires", 1.9e12},
                {"refresh", "ref"}}
        .dump();
}

// The limit is 1200 bytes, not characters.
TEST(CredentialPieces, CutAtTheLimitAndNeverInsideACharacter) {
    EXPECT_EQ(split_credential_text(std::string(1200, 'x')).size(), 1u);
    auto two = split_credential_text(std::string(1201, 'x'));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "x");
    // The two-byte character covers bytes 1200 and 1201, so a cut at the limit would halve it. The
    // cut moves back to 1199, and the second piece takes the whole character and the y.
    auto cut = split_credential_text(std::string(1199, 'x') + "\xC3\xA9" + "y");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), 1199u);
    EXPECT_EQ(cut[1], "\xC3\xA9y");
    // Empty text gives no piece at all, not one empty piece.
    EXPECT_TRUE(split_credential_text("").empty());
}

// An entry is named oauth_credentials_ plus the provider, and copies set aside during a save carry
// _previous in their names. A provider called openai-codex_previous would therefore land among the
// entries of openai-codex, so the underscore is refused while dash, dot and digits pass.
TEST(ProviderNames, CannotReachAnotherProvidersPieces) {
    for (const char* bad : {"", "openai_1", "a/b", "x y", "openai-codex_previous"})
        EXPECT_FALSE(check_provider_name(bad).ok()) << bad;
    for (const char* good : {"openai-codex", "anthropic", "github-models", "v1.2"})
        EXPECT_TRUE(check_provider_name(good).ok()) << good;
}

// After the array, each bad value spoils one member and keeps the others usable: blank access,
// numeric accountId, zero expires, expires as text, missing refresh. A failure thus points at one
// rule.
TEST(OAuthCredentialsCheck, NeedsFourUsableMembers) {
    EXPECT_TRUE(is_valid_oauth_credentials(Json::parse(codex_credentials(kAccountA))));
    const std::vector<Json> bad = {
        Json::array(),
        Json{{"access", " "}, {"refresh", "r"}, {"accountId", "a"}, {"expires", 1}},
        Json{{"access", "a"}, {"refresh", "r"}, {"accountId", 5}, {"expires", 1}},
        Json{{"access", "a"}, {"refresh", "r"}, {"accountId", "a"}, {"expires", 0}},
        Json{{"access", "a"}, {"refresh", "r"}, {"accountId", "a"}, {"expires", "1"}},
        Json{{"access", "a"}, {"accountId", "a"}, {"expires", 1}},
    };
    for (const auto& b : bad) EXPECT_FALSE(is_valid_oauth_credentials(b)) << b.dump();
}

// The match is exact: one trailing space turns a known sentence into the generic one, as do a
// missing message and free text from the helper.
TEST(VerificationMessages, OnlyTheSixSentencesPass) {
    for (auto s : {kModelNotListed, kAuthorizationUnreadable, kUsageLimits, kVerificationGeneric,
                   kAuthorizationNotVerified, kModelNotAvailable})
        EXPECT_EQ(chatgpt_verification_message(std::string(s)), s);
    EXPECT_EQ(chatgpt_verification_message(std::string(kUsageLimits) + " "), kVerificationGeneric);
    EXPECT_EQ(chatgpt_verification_message(std::nullopt), kVerificationGeneric);
    EXPECT_EQ(chatgpt_verification_message("helper says no"), kVerificationGeneric);
    // The lengths pin the wording, so an edit that adds or drops a character shows up here.
    EXPECT_EQ(kModelNotListed.size(), 79u);
    EXPECT_EQ(kModelNotAvailable.size(), 155u);
}

// Gives a test an account signed in and its scope already entered. guard_ is optional so that a
// test can leave the scope halfway.
class OAuthStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::set_credential_store(store_);
        // The verified account outlives a fixture, so one left by an earlier test is dropped
        // first. The sign-in then comes before the scope is entered, and its expiry lies 1000
        // after the fixed clock, so the account stays valid throughout.
        ASSERT_TRUE(reset_verified_account().ok());
        testing::sign_in_directly(kAccountA, kNow + 1000);
        auto g = enter_verified_account_scope();
        ASSERT_TRUE(g.ok());
        guard_.emplace(std::move(g).value());
    }
    void TearDown() override {
        guard_.reset();
        platform::set_credential_store(nullptr);
    }
    // Lists from inner_ and not through the failing wrapper, to see what is really stored.
    std::vector<std::string> entries() { return *inner_->list(settings::kCredentialService); }
    Json config() { return Json::parse(testing::read_file(home_.data_dir() / "config.json")); }

    testing::TempHome home_;
    testing::FixedAccountClock clock_{kNow};
    // Declared before store_, whose initializer uses it; members are built in the order of
    // declaration.
    std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
    std::shared_ptr<testing::FailingStore> store_ = std::make_shared<testing::FailingStore>(inner_);
    std::optional<AccountScopeGuard> guard_;
};

TEST_F(OAuthStoreTest, LongTextsRoundTripAndShortOnesLeaveNoStalePieces) {
    std::string long_text = codex_credentials(kAccountA, 5000);
    ASSERT_TRUE(with_verified_account_connection("openai-codex", long_text).ok());
    EXPECT_EQ(read_stored_credential_text("openai-codex"), long_text);
    // 5110 bytes are four pieces of 1200 and one of 310. The exact count also shows that no
    // set-aside copy stays behind.
    EXPECT_EQ(entries().size(), 5u);
    EXPECT_EQ(config()["oauthProviders"], Json::array({"openai-codex"}));

    std::string short_text = codex_credentials(kAccountA);
    ASSERT_TRUE(with_verified_account_connection("openai-codex", short_text).ok());
    // The short text is a single piece under the plain entry name; the four further pieces of the
    // long text must be gone, or a reader could join them to it.
    EXPECT_EQ(entries(), std::vector<std::string>{"oauth_credentials_openai-codex"});
    EXPECT_EQ(read_stored_credential_text("openai-codex"), short_text);

    // Saving empty text removes the connection: its entries go, and the provider leaves the list
    // in config.json, which stays as an empty array.
    ASSERT_TRUE(with_verified_account_connection("openai-codex", "").ok());
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(config()["oauthProviders"], Json::array());
}

// Fail the write at every position: the previous credential must stay what
// a reader sees, and the next good write must clean up after the failure.
TEST_F(OAuthStoreTest, AWriteThatFailsAnywhereLeavesThePreviousCredential) {
    const std::string before = codex_credentials(kAccountA, 2600);  // three pieces
    const std::string after = codex_credentials(kAccountA, 4800);   // five pieces
    // n is the number of writes let through before the failure. Three old pieces are set aside
    // before five new ones are written, so small n stop the save while it copies and larger n
    // while it replaces. The first n that lets the save finish ends the loop.
    for (int n = 0; n < 12; ++n) {
        ASSERT_TRUE(with_verified_account_connection("openai-codex", before).ok());
        store_->fail_after(n);
        auto r = with_verified_account_connection("openai-codex", after);
        store_->fail_after(-1);
        if (r.ok()) {
            EXPECT_EQ(read_stored_credential_text("openai-codex"), after) << n;
            break;
        }
        // The injected text proves that the save failed at the store and not at some earlier
        // check.
        EXPECT_NE(r.error().find("injected"), std::string::npos) << r.error();
        EXPECT_EQ(read_stored_credential_text("openai-codex"), before)
            << "failed after " << n << " writes";
        ASSERT_TRUE(with_verified_account_connection("openai-codex", after).ok());
        EXPECT_EQ(read_stored_credential_text("openai-codex"), after);
        // No set-aside copy may survive the good save, since a later reader could take it for the
        // credential to restore.
        for (const auto& e : entries()) EXPECT_EQ(e.find("_previous"), std::string::npos) << e;
    }
}

// Follows one connection through a repeated read, an unchanged reselect, a renewal and a change of
// Team account. The id must stay the same for the first two and differ after the others.
TEST_F(OAuthStoreTest, ConnectionIdsFollowTheSecretTheAccountAndTheProviderAccount) {
    ASSERT_TRUE(with_verified_account_connection("openai-codex", codex_credentials("acct-1")).ok());
    auto first = account_connection_for_verified_account("openai-codex");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->connection_id.size(), 64u);
    EXPECT_EQ(account_connection_for_verified_account("openai-codex")->connection_id,
              first->connection_id);

    // The same text with no renewal writes nothing and answers the same.
    const int writes = store_->writes();
    auto same =
        reselect_model_for_verified_account("openai-codex", *first, first->credentials, false);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *first);
    EXPECT_EQ(store_->writes(), writes);

    // A renewal changes the id; a caller holding the old one is refused.
    auto renewed =
        reselect_model_for_verified_account("openai-codex", *first, first->credentials, true);
    ASSERT_TRUE(renewed.ok());
    EXPECT_NE(renewed->connection_id, first->connection_id);
    // The text offered equals the stored one, so the refusal comes from the outdated connection
    // alone.
    auto stale = reselect_model_for_verified_account("openai-codex", *first,
                                                     codex_credentials("acct-1"), false);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), kConnectionChanged);

    // Another Team account sees another id for the same stored text.
    guard_.reset();
    testing::sign_in_directly(kAccountB, kNow + 1000);
    auto g = enter_verified_account_scope();
    ASSERT_TRUE(g.ok());
    EXPECT_NE(account_connection_for_verified_account("openai-codex")->connection_id,
              renewed->connection_id);
}

TEST_F(OAuthStoreTest, EveryOperationNeedsTheScopeAndTheVerifiedAccount) {
    ASSERT_TRUE(with_verified_account_connection("anthropic", "{\"token\":1}").ok());
    guard_.reset();
    // The account is still signed in here; the missing scope alone brings the refusal.
    EXPECT_EQ(account_connection_for_verified_account("anthropic").error(), k403) << "no scope";
    ASSERT_TRUE(reset_verified_account().ok());
    auto r = delete_oauth_provider("anthropic");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k403);
    // The plain read needs neither scope nor account, which is what lets the test look at the
    // entry after the refused delete.
    EXPECT_EQ(read_stored_credential_text("anthropic"), "{\"token\":1}") << "nothing deleted";
    EXPECT_EQ(oauth_provider_status("anthropic"),
              (Json{{"connected", false}, {"connectionId", nullptr}, {"provider", "anthropic"}}));
}

// Saving accepts both texts as they are; the difference shows on reading. For openai-codex the
// text must hold usable credentials, while for anthropic text that is not even JSON counts as
// connected.
TEST_F(OAuthStoreTest, StatusAndListReadCodexStrictlyAndOthersAsText) {
    ASSERT_TRUE(with_verified_account_connection("anthropic", "not json at all").ok());
    ASSERT_TRUE(with_verified_account_connection("openai-codex", "{\"access\":\"x\"}").ok());
    // Status and list answer here without the caller holding the scope; the list is asked again
    // below with the scope held.
    guard_.reset();
    auto anthropic = oauth_provider_status("anthropic");
    EXPECT_EQ(anthropic["connected"], true);
    EXPECT_EQ(anthropic["connectionId"].get<std::string>().size(), 64u);
    EXPECT_EQ(oauth_provider_status("openai-codex")["connected"], false);
    EXPECT_EQ(list_oauth_providers(), Json::array({"anthropic"}));
    auto g = enter_verified_account_scope();
    ASSERT_TRUE(with_verified_account_connection("openai-codex", codex_credentials("acct")).ok());
    EXPECT_EQ(list_oauth_providers(), Json::array({"anthropic", "openai-codex"}));
}

// Starts with a saved connection and keeps it in before_, as a verification does before its helper
// runs.
class FinishVerification : public OAuthStoreTest {
  protected:
    void SetUp() override {
        OAuthStoreTest::SetUp();
        ASSERT_TRUE(
            with_verified_account_connection("openai-codex", codex_credentials("acct-1")).ok());
        before_ = *account_connection_for_verified_account("openai-codex");
    }
    // Three padding characters make this text differ from the stored one, so comparing the stored
    // text tells whether the renewal was saved.
    Json renewed(const std::string& account = "acct-1") {
        return Json::parse(codex_credentials(account, 3));
    }
    AccountConnection before_;
};

TEST_F(FinishVerification, AVerifiedReplyWithRenewedCredentialsIsCommitted) {
    Json reply{
        {"success", true},
        {"data", {{"verified", true}, {"model", "gpt-6-sol"}, {"newCredentials", renewed()}}}};
    auto r = finish_chatgpt_verification("gpt-6-sol", before_, reply);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["verified"], true);
    EXPECT_EQ((*r)["model"], "gpt-6-sol");
    EXPECT_EQ(read_stored_credential_text("openai-codex"), renewed().dump());
    // The reply must carry the id valid after the save; the one in before_ is outdated by then.
    EXPECT_EQ((*r)["connectionId"],
              account_connection_for_verified_account("openai-codex")->connection_id);
}

TEST_F(FinishVerification, RepliesThatDoNotVerify) {
    const std::string error_sentence(kModelNotAvailable);
    struct Case {
        const char* what;
        Json reply;
        std::string_view expected;
        bool saved;
    };
    // Saving and verifying are judged apart. Renewed credentials are kept even when the model
    // differs in case or the run failed, but not when they belong to another provider account. A
    // failed run carries newCredentials at the top level, a successful one under data.
    const std::vector<Case> cases = {
        {"no newCredentials",
         {{"success", true}, {"data", {{"verified", true}, {"model", "gpt-6-sol"}}}},
         kVerificationGeneric,
         false},
        {"model in other case",
         {{"success", true},
          {"data", {{"verified", true}, {"model", "GPT-6-sol"}, {"newCredentials", renewed()}}}},
         kVerificationGeneric,
         true},
        {"failed run keeps renewed credentials",
         {{"success", false}, {"error", error_sentence}, {"newCredentials", renewed()}},
         kModelNotAvailable,
         true},
        {"other provider account",
         {{"success", true},
          {"data",
           {{"verified", true}, {"model", "gpt-6-sol"}, {"newCredentials", renewed("acct-2")}}}},
         kVerificationGeneric,
         false},
        {"newCredentials null",
         {{"success", false}, {"newCredentials", nullptr}},
         kVerificationGeneric,
         false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            with_verified_account_connection("openai-codex", codex_credentials("acct-1")).ok());
        // Taken anew in each round, because the save above gives a new connection even for the
        // same text, and before_ would be refused as changed.
        auto before = *account_connection_for_verified_account("openai-codex");
        auto r = finish_chatgpt_verification("gpt-6-sol", before, c.reply);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
        EXPECT_EQ(read_stored_credential_text("openai-codex") == renewed().dump(), c.saved)
            << c.what;
    }
}

// Reconnecting with identical text still outdates before_. The error depends on the reply: with
// renewed credentials to save it says changed or unsaved, and without them just changed.
TEST_F(FinishVerification, AConnectionChangedDuringTheRunIsNoticed) {
    ASSERT_TRUE(with_verified_account_connection("openai-codex", codex_credentials("acct-1"))
                    .ok());  // reconnected
    Json verified{
        {"success", true},
        {"data", {{"verified", true}, {"model", "gpt-6-sol"}, {"newCredentials", renewed()}}}};
    EXPECT_EQ(finish_chatgpt_verification("gpt-6-sol", before_, verified).error(),
              kConnectionChangedOrUnsaved);
    EXPECT_EQ(finish_chatgpt_verification("gpt-6-sol", before_, Json{{"success", false}}).error(),
              kConnectionChanged);
}

// The real keyring of a private session (scripts/run-in-session.sh).
class KeyringOAuthStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp and leaves out the test body, but TearDown still runs;
        // own_entries() then has to cope with a keyring that cannot be listed, and it yields no
        // names.
        if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus: run in a session";
        platform::set_credential_store(store_);
        ASSERT_TRUE(reset_verified_account().ok());
        testing::sign_in_directly(kAccountA, kNow + 1000);
    }
    // Other tests share this keyring at the same time: touch only our own entries.
    std::vector<std::string> own_entries() {
        std::vector<std::string> own;
        if (auto names = secret_->list(settings::kCredentialService))
            for (const auto& n : *names)
                if (n.rfind("oauth_credentials_openai-codex", 0) == 0) own.push_back(n);
        return own;
    }
    void TearDown() override {
        // Removes through secret_, below the failing wrapper, so a failure still switched on by a
        // test cannot stop the cleanup.
        for (const auto& n : own_entries()) (void)secret_->remove(settings::kCredentialService, n);
        platform::set_credential_store(nullptr);
    }
    testing::TempHome home_;
    testing::FixedAccountClock clock_{kNow};
    std::shared_ptr<platform::CredentialStore> secret_ = platform::make_secret_service_store();
    std::shared_ptr<testing::FailingStore> store_ =
        std::make_shared<testing::FailingStore>(secret_);
};

TEST_F(KeyringOAuthStore, FiveThousandBytesRoundTripAndAHalfWayFailureKeepsThePrevious) {
    auto guard = enter_verified_account_scope();
    ASSERT_TRUE(guard.ok());
    // The unpadded text is 110 bytes, so the padding is 4890 and the total exactly 5000: four
    // pieces of 1200 and one of 200.
    std::string first = codex_credentials(kAccountA, 5000 - codex_credentials(kAccountA).size());
    ASSERT_EQ(first.size(), 5000u);
    ASSERT_TRUE(with_verified_account_connection("openai-codex", first).ok());
    EXPECT_EQ(read_stored_credential_text("openai-codex"), first);
    EXPECT_EQ(own_entries().size(), 5u);

    // 6080 bytes, so six pieces: the write that fails is the third of them, when two new pieces
    // already stand where old ones were. The reader must still get the first text whole, not a
    // mixture.
    std::string second = codex_credentials("acct-2", 6000);
    store_->fail_after(7);  // the five pieces set aside, then two of the new ones
    auto r = with_verified_account_connection("openai-codex", second);
    store_->fail_after(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to save OAuth credential chunk ", 0), 0u) << r.error();
    EXPECT_EQ(read_stored_credential_text("openai-codex"), first);
    EXPECT_EQ(oauth_provider_status("openai-codex")["connected"], true);
    // The save after the failure has to work from the half-written state, with no cleanup by the
    // caller in between.
    ASSERT_TRUE(with_verified_account_connection("openai-codex", second).ok());
    EXPECT_EQ(read_stored_credential_text("openai-codex"), second);
}

}  // namespace
}  // namespace qv::accounts
