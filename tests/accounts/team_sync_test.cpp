/*
 * Runs the Team account sync against a local sign-in service over TLS and checks which tokens and
 * answers lead to a signed-in account. One node server is shared by the suite; tests steer its
 * answers by rewriting a config file, and steer the client through environment variables. A sync
 * goes through the token checks, then the service's answer, and takes effect if no other account
 * change came in between. Tokens are built from the real clock, so their expiries are relative to
 * the time the test reads.
 */
#include "accounts/team_sync.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/accounts_support.hpp"
#include "accounts/verified_account.hpp"
#include "backend/backend_fixtures.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;
using testing::kAccountA;
using testing::kAccountB;
using testing::make_token;

using testing::k403;
const std::string kKey = "pk_test_0123456789abcdefghijklmnopqrstuvwxyzAB";  // 46 characters

// tests/tools/fake_signin_server.js over TLS with the test CA's certificate.
class FakeSignInServer {
  public:
    // The config file is written first because its path is handed to the server on the command
    // line. The temporary directory is ready by then, as members are initialised before the
    // constructor body.
    FakeSignInServer() {
        write(Json{{"apikey", kKey}, {"subs", Json::object()}});
        const auto& tls = testing::test_tls();
        platform::SpawnOptions o;
        o.program = "node";
        o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_signin_server.js"),
                  "--cert",
                  tls.server_cert.string(),
                  "--key",
                  tls.server_key.string(),
                  "--config",
                  (dir_ / "config.json").string()};
        o.env = platform::current_environment();
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        // The server's first output line is its port number. Waiting for it, up to 20 seconds,
        // also makes sure that the server is up before a test connects.
        auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
        if (!line || line->data.empty())
            throw std::runtime_error("the fake sign-in server did not start");
        port_ = std::stoi(line->data);
    }
    ~FakeSignInServer() {
        (void)child_.kill_group();
        (void)child_.wait();
        std::filesystem::remove_all(dir_);
    }
    void write(const Json& config) { testing::write_file(dir_ / "config.json", config.dump()); }
    // Adds to the remembered config and writes the whole of it, so a rule for one account leaves
    // the other's in place. A second rule for the same account replaces the first.
    void rule(const std::string& sub, const Json& r) {
        config_["subs"][sub] = r;
        write(config_);
    }
    std::string origin() const { return "https://localhost:" + std::to_string(port_); }

  private:
    std::filesystem::path dir_ = testing::make_temp_dir("qv-signin-");
    Json config_{{"apikey", kKey}, {"subs", Json::object()}};
    platform::Child child_;
    int port_ = 0;
};

class TeamSyncTest : public ::testing::Test {
  protected:
    // Starts node once for the whole suite. The pointer is static because these two hooks run
    // without a test object.
    static void SetUpTestSuite() { server_ = new FakeSignInServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test starts signed out, with no special answers in the config file and with working
    // settings; tests that need a broken setting override it afterwards.
    void SetUp() override {
        ASSERT_TRUE(reset_verified_account().ok());
        server_->write(Json{{"apikey", kKey}, {"subs", Json::object()}});
        env_.set("DRAVIK_SIGNIN_ORIGIN", server_->origin());
        env_.set("DRAVIK_SIGNIN_PUBLISHABLE_KEY", kKey);
        env_.set("DRAVIK_SIGNIN_CA_FILE", testing::test_tls().ca_cert.string());
    }
    uint64_t now() const { return static_cast<uint64_t>(*account_clock_now()); }
    Result<Json> sync(const std::string& token) { return workspace_customer_account_sync(token); }

    static FakeSignInServer* server_;
    testing::ScopedEnv env_;
};
FakeSignInServer* TeamSyncTest::server_ = nullptr;

TEST_F(TeamSyncTest, AConfirmedTokenSignsInAndNoTokenSignsOut) {
    auto r = sync(make_token(kAccountA, now() + 3600));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["accountId"], kAccountA);
    // The later epochs are measured from this one, since other tests may have raised it already.
    // If it is 5, the renewal keeps 5, the change to account B gives 6 and signing out gives 7.
    const uint64_t epoch = (*r)["epoch"];
    EXPECT_TRUE(verified_team_account_signed_in());

    // Renewing the same unexpired account keeps the epoch.
    auto again = sync(make_token(kAccountA, now() + 7200));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)["epoch"], epoch);

    // Another account: one higher, and running scopes end.
    auto guard = enter_verified_account_scope();
    ASSERT_TRUE(guard.ok());
    auto other = sync(make_token(kAccountB, now() + 3600));
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ((*other)["epoch"], epoch + 1);
    // The guard was entered under account A's epoch, so it stays refused even though account B is
    // now validly signed in.
    EXPECT_EQ(check_account_scope().error(), k403);

    // No token at all is a request to sign out and succeeds. An empty token is a different thing:
    // the next test expects it to be refused.
    auto out = workspace_customer_account_sync(std::nullopt);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, (Json{{"accountId", nullptr}, {"epoch", epoch + 2}}));
    EXPECT_FALSE(verified_team_account_signed_in());
}

// The nine token checks, each refusing with the 403 sentence and signing the
// previous account out.
TEST_F(TeamSyncTest, EachTokenCheckRefusesAndSignsOut) {
    const uint64_t t = now();
    const std::string sub = kAccountA;
    // Takes the payload as JSON, so that a case can give exp or sub a type or form that the
    // two-argument make_token would not produce.
    auto payload = [](const Json& j) { return make_token(j.dump()); };
    const std::string good = make_token(sub, t + 3600);
    const std::string header = good.substr(0, good.find('.'));
    // Filled up to exactly 8193 bytes, one more than the longest token that passes. The added
    // letters are valid base64url and lengthen the last part, so nothing but the length is wrong.
    std::string long_token = good + std::string(8193 - good.size(), 'A');
    struct Case {
        const char* what;
        std::string token;
    };
    // The number in each label names the check the case is aimed at. In "eyJ", three letters carry
    // 18 bits, of which two bytes use 16; J stands for 9, binary 001001, so the two left over are
    // 01 instead of zero. The last exp lies 86406 seconds after t, six more than a day, which
    // leaves room for the clock to move on while the earlier cases run.
    const std::vector<Case> cases = {
        {"1 length: empty", ""},
        {"1 length: 8193 bytes", long_token},
        {"2 white space: trailing line feed", good + "\n"},
        {"2 white space: no-break space", good.substr(0, 5) + "\xC2\xA0" + good.substr(5)},
        {"3 parts: two", header + "." + testing::base64url("{}")},
        {"3 parts: four", good + ".x"},
        {"4 base64url: padding",
         header + "." + testing::base64url(Json{{"sub", sub}, {"exp", t + 60}}.dump()) + "=.s"},
        {"4 base64url: foreign letter", header + ".ab+c.s"},
        {"4 base64url: unused bits set", header + ".eyJ.s"},  // "eyJ" leaves bits over
        {"5 not JSON", header + "." + testing::base64url("{not json") + ".s"},
        {"6 exp with a fraction", payload({{"sub", sub}, {"exp", static_cast<double>(t) + 60.5}})},
        {"6 exp as text", payload({{"sub", sub}, {"exp", std::to_string(t + 60)}})},
        {"6 exp negative", payload({{"sub", sub}, {"exp", -1}})},
        {"7 sub of 32 digits",
         payload({{"sub", "0123456789abcdef0123456789abcdef"}, {"exp", t + 60}})},
        {"7 sub with g",
         payload({{"sub", "0b7e4a1c-1111-4aaa-8bbb-0123456789ag"}, {"exp", t + 60}})},
        {"8 exp is now", payload({{"sub", sub}, {"exp", t}})},
        {"9 exp beyond a day", payload({{"sub", sub}, {"exp", t + 86401 + 5}})},
    };
    for (const auto& c : cases) {
        // Signs account B in again for every case. Otherwise the first refusal would leave nobody
        // signed in, and the signed-out check would pass for the later cases whatever they did.
        testing::sign_in_directly(kAccountB, t + 3600);
        auto r = sync(c.token);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), k403) << c.what;
        EXPECT_FALSE(verified_team_account_signed_in()) << c.what << ": not signed out";
    }
}

TEST_F(TeamSyncTest, TheBoundariesThatPass) {
    const uint64_t t = now();
    // Exactly one day ahead when t was read. The clock can only bring the expiry nearer before the
    // check, so this stays within the limit.
    std::string token = make_token(kAccountA, t + 86400);
    ASSERT_TRUE(sync(token).ok());
    // 8192 bytes exactly (padding the signature part) and upper-case hex.
    std::string upper = make_token(kAccountB, t + 600);
    upper += std::string(8192 - upper.size(), 'A');
    auto r = sync(upper);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["accountId"], kAccountB);
}

TEST_F(TeamSyncTest, TheServicesAnswerDecides) {
    const uint64_t t = now();
    // Account B's id has upper-case letters, so this copy names the same hex digits in different
    // bytes. The service answering with it must not count as a confirmation.
    std::string lower_b = kAccountB;
    for (auto& c : lower_b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    server_->rule(kAccountA, {{"status", 201}});
    EXPECT_TRUE(sync(make_token(kAccountA, t + 600)).ok()) << "any 2xx";
    struct Case {
        const char* what;
        Json rule;
        const char* expected;
    };
    // A null expected means refusal with the 403 sentence; "ok" just marks success and is not
    // compared with anything. The last two rows pin the body limit: 32,768 bytes pass and one more
    // is refused.
    const std::vector<Case> cases = {
        {"401", {{"status", 401}}, nullptr},
        {"id differs in letter case", {{"id", lower_b}}, nullptr},
        {"id missing", {{"body", "{\"aud\":\"x\"}"}}, nullptr},
        {"not JSON", {{"body", "<html>"}}, nullptr},
        {"32,769 bytes", {{"size", 32769}}, nullptr},
        {"32,768 bytes", {{"size", 32768}}, "ok"},
    };
    for (const auto& c : cases) {
        server_->rule(kAccountB, c.rule);
        auto r = sync(make_token(kAccountB, t + 600));
        if (c.expected) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), k403) << c.what;
        }
    }
}

TEST_F(TeamSyncTest, AWrongPublishableKeyIsRefused) {
    // The server still expects kKey. Since it is reachable and answers, the result is the 403
    // sentence and not the "unavailable" one.
    env_.set("DRAVIK_SIGNIN_PUBLISHABLE_KEY", "pk_wrong");
    auto r = sync(make_token(kAccountA, now() + 600));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k403);
}

TEST_F(TeamSyncTest, AnUntrustedCertificateOrNoServiceIsUnavailable) {
    env_.set("DRAVIK_SIGNIN_CA_FILE", std::nullopt);  // the system's trust store knows no test CA
    auto r = sync(make_token(kAccountA, now() + 600));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Team sign-in verification is unavailable");
    // The test CA is put back first, so that the second failure comes from the address, where no
    // service listens, and not from the certificate again.
    env_.set("DRAVIK_SIGNIN_CA_FILE", testing::test_tls().ca_cert.string());
    env_.set("DRAVIK_SIGNIN_ORIGIN", "https://127.0.0.1:1");
    r = sync(make_token(kAccountA, now() + 600));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Team sign-in verification is unavailable");
}

TEST_F(TeamSyncTest, WithoutSettingsTheSyncSaysWhatIsMissing) {
    for (const char* name : {"DRAVIK_SIGNIN_ORIGIN", "DRAVIK_SIGNIN_PUBLISHABLE_KEY"}) {
        // Lives for one round, so each round lacks one variable while the other keeps its value
        // from SetUp.
        testing::ScopedEnv unset({{name, std::nullopt}});
        auto r = sync(make_token(kAccountA, now() + 600));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kSignInNotConfigured);
    }
    // A plain http origin has to be refused with a message that mentions https; the rest of the
    // wording is left open.
    testing::ScopedEnv plain({{"DRAVIK_SIGNIN_ORIGIN", "http://localhost:1"}});
    auto r = sync(make_token(kAccountA, now() + 600));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("https"), std::string::npos) << r.error();
}

TEST_F(TeamSyncTest, OfTwoSyncsInFlightTheOnePreparedFirstLoses) {
    const uint64_t t = now();
    // The first sync's answer is held for 1500 ms and the second starts after about 500 ms, so
    // account B is signed in while the first is still waiting. When its answer arrives, the state
    // is no longer the one it was prepared against, and it must fail without replacing account B.
    server_->rule(kAccountA, {{"delay_ms", 1500}});
    auto first =
        std::async(std::launch::async, [&] { return sync(make_token(kAccountA, t + 600)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto second = sync(make_token(kAccountB, t + 600));
    ASSERT_TRUE(second.ok()) << second.error();
    auto r = first.get();
    ASSERT_FALSE(r.ok());
    // A sentence of its own, because the token was not what failed: the account changed in the
    // meantime.
    EXPECT_EQ(r.error(), "Account changed while sign-in was being verified");
    EXPECT_EQ(*require_verified_account(), kAccountB);
}

// Length and letters are checked, not where the hyphens stand, which is why 36 hyphens pass. The
// refused texts are 35 characters, 37 characters, and 36 with an underscore.
TEST(AccountIdText, IsThirtySixHexDigitsAndHyphens) {
    EXPECT_TRUE(is_account_id_text(kAccountA));
    EXPECT_TRUE(is_account_id_text(kAccountB));
    EXPECT_TRUE(is_account_id_text("------------------------------------"));
    EXPECT_FALSE(is_account_id_text("0b7e4a1c-1111-4aaa-8bbb-0123456789a"));
    EXPECT_FALSE(is_account_id_text("0b7e4a1c-1111-4aaa-8bbb-0123456789abc"));
    EXPECT_FALSE(is_account_id_text("0b7e4a1c_1111-4aaa-8bbb-0123456789ab"));
}

}  // namespace
}  // namespace qv::accounts
