// workspace_pilot_binding through the real router, and the pilot's protected
// credentials in the session's Secret Service.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "app/router.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/protected_credentials.hpp"

namespace qv::workspace_pilot {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds a connection the loader accepts in full, so a test that changes one field knows which
// rule refuses it. The file name, businessId and the end of credentialRef have to agree on biz_1.
// The optional invitationEndpoint and customerBinding are left out on purpose.
Json connection_json(bool is_host = false) {
    return {{"businessId", "biz_1"},
            {"name", "Shop"},
            {"workspaceId", "ws_1"},
            {"endpoint", "https://h.test"},
            {"credentialRef", "workspace-pilot-session-biz_1"},
            {"userId", "u1"},
            {"deviceId", "d1"},
            {"isHost", is_host},
            {"localAccountId", "acct-1"}};
}

class BindingCommand : public ::testing::Test {
  protected:
    // The verified account outlives a test object, so it is cleared here; otherwise a test that
    // expects a signed-out refusal could inherit acct-1 from an earlier one.
    void TearDown() override { (void)accounts::reset_verified_account(); }
    // Goes through the router's table by command name, so argument checking and the shape of the
    // reply are tested along with the binding itself.
    testing::CommandReply binding(const Json& args = {{"businessId", "biz_1"}}) {
        return testing::call_command(router::command_table(), "workspace_pilot_binding", args);
    }
    // The file is named biz_1.json whatever businessId the JSON holds, which is how a test can
    // save a connection whose identity does not match its name.
    void put(const Json& c) {
        fs::create_directories(pilots());
        testing::write_file(pilots() / "biz_1.json", c.dump());
    }
    fs::path pilots() const { return home_.data_dir() / "workspace-pilots"; }
    // A refusal carries the bare sentence as a JSON string, not an object with an error member, so
    // the whole value is compared.
    void expect_refused(const testing::CommandReply& r, const std::string& sentence) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(sentence));
    }
    testing::TempHome home_;
};

// A business without a saved file is a success with null, even while nobody is signed in; the
// account matters once there is a connection to own.
TEST_F(BindingCommand, NullWithoutAFileAndAClientsBinding) {
    auto r = binding();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());

    put(connection_json());
    testing::sign_in_team_account("acct-1");
    r = binding();
    ASSERT_TRUE(r.ok) << r.value;
    // bindingId is itself JSON text, compared as a string, so key order counts: it follows the
    // connection's declaration order rather than the alphabet. The unset invitationEndpoint is
    // written as null, while the unset customerBinding is left out.
    EXPECT_EQ(
        r.value,
        Json(
            {{"businessId", "biz_1"},
             {"workspaceId", "ws_1"},
             {"bindingId",
              R"({"businessId":"biz_1","name":"Shop","workspaceId":"ws_1","endpoint":"https://h.test",)"
              R"("credentialRef":"workspace-pilot-session-biz_1","userId":"u1","deviceId":"d1",)"
              R"("isHost":false,"invitationEndpoint":null,"localAccountId":"acct-1"})"}}));
}

// The owner check comes before the host answer: the same file gives the sign-in refusal while
// signed out and null once acct-1 is verified. Answering null first would tell a stranger that the
// connection is a host's.
TEST_F(BindingCommand, AHostConnectionIsNullForItsOwnerOnly) {
    put(connection_json(true));
    expect_refused(binding(), std::string(accounts::kSignInRequired));
    testing::sign_in_team_account("acct-1");
    auto r = binding();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
}

TEST_F(BindingCommand, TheLoadersAndOwnersSentencesPassUnchanged) {
    testing::sign_in_team_account("acct-1");
    // The id becomes part of a file name, so "../x" has to fail on the id rule and not as a
    // missing file, which would have answered null.
    expect_refused(binding({{"businessId", "../x"}}), "Invalid business");
    // A number in place of the id has to fail too; the wording of that refusal is left open.
    EXPECT_FALSE(binding({{"businessId", 5}}).ok);

    // Saved as biz_1.json but naming biz_2 inside, so the content contradicts the file name.
    Json other = connection_json();
    other["businessId"] = "biz_2";
    put(other);
    expect_refused(binding(), "Saved connection identity mismatch");

    // Valid JSON with the right id but without the other required fields counts as invalid, not as
    // a mismatch.
    put(Json{{"businessId", "biz_1"}});
    expect_refused(binding(), "Saved connection is invalid");

    // Plain http is refused here because h.test is not a loopback name.
    Json plain = connection_json();
    plain["endpoint"] = "http://h.test";
    put(plain);
    expect_refused(binding(),
                   "Use HTTPS for another computer, or a loopback address for this computer");

    // acct-1 is still signed in, so the refusal comes from the missing owner and not from the
    // account. The "403:" prefix is part of the sentence and has to reach the caller.
    Json ownerless = connection_json();
    ownerless.erase("localAccountId");
    put(ownerless);
    expect_refused(
        binding(),
        "403: This older Team connection has no verified account owner. Join with a fresh "
        "invitation; the saved connection has been preserved.");

    // An owner other than the signed-in account gives the same sentence as being signed out.
    Json foreign = connection_json();
    foreign["localAccountId"] = "acct-2";
    put(foreign);
    expect_refused(binding(), std::string(accounts::kSignInRequired));

    // The valid file is put back first, so the marker beside it is the one remaining reason to
    // refuse. The marker counts by existing; its content is empty.
    put(connection_json());
    testing::write_file(pilots() / "biz_1.disconnected", "");
    expect_refused(binding(),
                   "This computer is disconnected from the shared business. Reconnect from Team "
                   "Administration.");
}

// The real Secret Service of the test's private session.
class ProtectedCredentials : public ::testing::Test {
  protected:
    // Clears any store set for testing, so that credential_store() gives the platform's own.
    void SetUp() override { platform::set_credential_store(nullptr); }
    // A stored secret outlives the process, so the entry is removed even when a test stopped
    // halfway. The removal fails harmlessly if the test already did it, hence the ignored result.
    void TearDown() override {
        auto store = platform::credential_store();
        (void)store->remove("quorvel", kEntry);
        (void)accounts::reset_verified_account();
    }
    const std::string kEntry = "workspace-pilot-session-biz_test-renewal";
};

TEST_F(ProtectedCredentials, SaveReadOverwriteAndRemove) {
    // Also proves the entry is absent at the start, without which the later checks could pass on
    // an old secret.
    EXPECT_EQ(require_device_session(kEntry).error(), "This device needs to connect again");
    ASSERT_TRUE(save_protected_credential(kEntry, "first secret"));
    EXPECT_EQ(*require_device_session(kEntry), "first secret");
    ASSERT_TRUE(save_protected_credential(kEntry, "second secret"));
    EXPECT_EQ(*require_device_session(kEntry), "second secret");

    // The handle is opened while the entry exists and is used again after the removal, so the
    // second attempt fails on the missing entry and not on opening it.
    auto entry = open_protected_credential(kEntry);
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE(remove_temporary_credential(*entry));
    EXPECT_EQ(require_device_session(kEntry).error(), "This device needs to connect again");
    // Both removers report a missing entry as an error, each with its own sentence, so a caller
    // must not treat removal as repeatable.
    EXPECT_EQ(remove_temporary_credential(*entry).error(), "Cannot remove temporary credential");
    EXPECT_EQ(remove_temporary_customer_credential(*entry).error(),
              "Cannot remove temporary customer credential");
}

TEST_F(ProtectedCredentials, AStaleScopeRefusesBeforeTheStoreIsTouched) {
    testing::sign_in_team_account("acct-1");
    // The scope stays held in this variable while the account is reset below, which leaves the
    // thread inside a scope whose account is no longer verified.
    auto scope = accounts::enter_verified_account_scope(std::string("acct-1"));
    ASSERT_TRUE(scope);
    (void)accounts::reset_verified_account();
    EXPECT_EQ(save_protected_credential(kEntry, "x").error(),
              std::string(accounts::kSignInRequired));
    EXPECT_EQ(require_device_session(kEntry).error(), std::string(accounts::kSignInRequired));
    // Asks the store directly, since require_device_session would refuse for the scope and prove
    // nothing. The dereference gives the optional secret, and its being empty shows that the
    // refused save wrote nothing.
    EXPECT_FALSE(*platform::credential_store()->read("quorvel", kEntry));
}

}  // namespace
}  // namespace qv::workspace_pilot
