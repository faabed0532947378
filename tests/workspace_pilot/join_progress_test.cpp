// The progress of an invitation import, plain and customer-account: the join
// key, the progress file and its credential entries, resumed, refused and
// finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "tools/support/failing_store.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/customer_support.hpp"
#include "workspace_pilot/join_progress.hpp"
#include "workspace_pilot/pilot_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The two accounts have the same form and differ only in the first group, so a refusal of the
// second is about whose join it is and not about a malformed id.
const std::string kAccount = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kOtherAccount = "ffffffff-4e5f-6789-abcd-ef0123456789";
const std::string kEndpoint = "https://team.example.test";
const std::string kWorkspace = "ws_8";
const std::string kOtherAccountSentence =
    "403: The pending invitation belongs to another or unverified account";

// A missing or unreadable file gives empty text, not a failure. Comparing two reads therefore
// proves something only if the file is known to exist.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Base of all the progress tests. Each test gets its own home folder and in-memory store, so files
// and entries can be removed or spoiled by hand without touching those of another test.
class JoinProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::set_credential_store(store_);
        testing::sign_in_team_account(kAccount);
    }
    // The verified account and the installed store live outside the fixture, so they are reset
    // here to keep them from carrying over into the next test.
    void TearDown() override {
        (void)accounts::reset_verified_account();
        platform::set_credential_store(nullptr);
    }
    // A refused key fails the test but returns empty text, so the caller goes on; look at the
    // first failure reported.
    std::string key(const std::string& account = kAccount) {
        auto k = join_key(kWorkspace, account);
        EXPECT_TRUE(k) << k.error();
        return k ? *k : std::string();
    }
    // The result is dereferenced unchecked, so pass only keys that join_key accepts.
    fs::path file(const std::string& k) { return *join_progress_path(k); }
    // A failed read and an absent entry both come back as nullopt.
    std::optional<std::string> entry(const std::string& k) {
        auto text = store_->read("quorvel", import_session_name(k));
        if (!text || !*text) return std::nullopt;
        return **text;
    }
    // Folds success and refusal into one text, so a single comparison checks both the outcome and
    // its exact sentence.
    std::string open(const std::string& k, const std::string& endpoint = kEndpoint) {
        auto r = open_or_start_plain_join(k, endpoint, kWorkspace);
        return r ? "ok" : r.error();
    }
    // Replaces any existing file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next join reads it.
    void write_progress(const std::string& k, const std::string& text) {
        fs::create_directories(file(k).parent_path());
        std::ofstream(file(k)) << text;
    }

    testing::TempHome home_;
    // Shared so that a test can wrap this store in another and still look at the entries
    // underneath directly.
    std::shared_ptr<platform::CredentialStore> store_ = platform::make_memory_credential_store();
};

// The key becomes part of a file name and of entry names, so path characters and dots must be
// refused. The account's fixed form also lets a key be divided again: its last 36 characters are
// the account, whatever the workspace contains.
TEST_F(JoinProgressTest, TheJoinKeySplitsOneWayAndNamesNothingUnsafe) {
    EXPECT_EQ(key(), "ws_8-" + kAccount);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {kWorkspace, "acc-1"},
        {kWorkspace, "../../0a1b2c3d-4e5f-6789-abcd-ef01234567"},
        {kWorkspace, kAccount + "x"},
        {"ws.8", kAccount},
        {"", kAccount},
        {std::string(64, 'w'), kAccount},
    };
    for (const auto& [workspace, account] : refused) {
        auto k = join_key(workspace, account);
        ASSERT_FALSE(k) << workspace << " " << account;
        // A bad workspace gets the same sentence as a bad account.
        EXPECT_EQ(k.error(), kOtherAccountSentence);
    }
    // The longest workspace accepted: 63 characters pass, while the 64 in the table above are
    // refused.
    EXPECT_TRUE(join_key(std::string(63, 'w'), kAccount));
}

TEST_F(JoinProgressTest, AFirstAttemptStoresTheTokenThenWritesFiveMembers) {
    const std::string k = key();
    auto first = open_or_start_plain_join(k, kEndpoint, kWorkspace);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(entry(k));
    // The returned token has to be the stored one; a later attempt has only the store to get it
    // from.
    EXPECT_EQ(*entry(k), first->session_token);
    EXPECT_EQ(first->session_token.size(), 43u);
    EXPECT_EQ(first->device_id.size(), 43u);

    EXPECT_EQ(file(k).filename(), "import-ws_8-" + kAccount + ".pending.json");
    const std::string text = read_text(file(k));
    const Json saved = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [name, value] : saved.items()) keys.push_back(name);
    // The keys are sorted because the JSON object iterates in key order. A plain join keeps its
    // device id in this file, while a customer join does not.
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "deviceId", "endpoint", "marker",
                                              "workspaceId"}));
    EXPECT_EQ(saved["accountId"], kAccount);
    EXPECT_EQ(saved["deviceId"], first->device_id);
    EXPECT_EQ(saved["endpoint"], kEndpoint);
    EXPECT_EQ(saved["workspaceId"], kWorkspace);
    EXPECT_EQ(saved, first->progress);
    // Checks the layout and not just the content: a line break and two blanks before the member,
    // as an indented dump writes it.
    EXPECT_NE(text.find("\n  \"accountId\""), std::string::npos);
    EXPECT_EQ(text.find(first->session_token), std::string::npos);
    EXPECT_EQ(text.find("\"code\""), std::string::npos);

    auto marker = join_marker(first->progress);
    ASSERT_TRUE(marker);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 9 characters, which leaves 43 of the 52 for the rest.
    EXPECT_EQ(marker->rfind("TeamJoin-", 0), 0u);
    EXPECT_EQ(marker->size(), 52u);

    // The next attempt resumes with the same values and writes nothing.
    auto again = open_or_start_plain_join(k, kEndpoint, kWorkspace);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->session_token, first->session_token);
    EXPECT_EQ(again->device_id, first->device_id);
    EXPECT_EQ(*join_marker(again->progress), *marker);
    // Comparing the full text, not the parsed values, would also show a rewrite that changed only
    // the layout.
    EXPECT_EQ(read_text(file(k)), text);
}

TEST_F(JoinProgressTest, APendingJoinRefusesWhatItWasNotStartedFor) {
    const std::string k = key();
    ASSERT_EQ(open(k), "ok");
    EXPECT_EQ(open(k, "https://elsewhere.example.test"),
              "A join to a different address is pending for this workspace");
    // Token and progress are captured from a valid join, so each case below is one change away
    // from a file that would resume.
    const std::string token = *entry(k);
    Json progress = Json::parse(read_text(file(k)));

    struct Case {
        std::string name;
        std::string file_text;
        std::string sentence;
    };
    auto with = [&](const char* member, const Json& value) {
        Json copy = progress;
        copy[member] = value;
        return copy.dump(2);
    };
    auto without = [&](const char* member) {
        Json copy = progress;
        copy.erase(member);
        return copy.dump(2);
    };
    // An array and an account that is not text are refused as someone else's join; only text that
    // does not parse is called invalid. A pending file that cannot be tied to the account is never
    // treated as a fresh start.
    const std::vector<Case> cases = {
        {"another account", with("accountId", kOtherAccount), kOtherAccountSentence},
        {"no account", without("accountId"), kOtherAccountSentence},
        {"an account that is not text", with("accountId", 5), kOtherAccountSentence},
        {"not an object", "[1, 2]", kOtherAccountSentence},
        {"another workspace", with("workspaceId", "ws_9"),
         "A join to a different address is pending for this workspace"},
        {"a customer join", with("customerInvitation", Json{{"version", 2}}),
         "Customer join progress cannot be reused by a legacy invitation"},
        {"no device id", without("deviceId"), "Customer device missing"},
        {"not JSON", "{\"accountId\":", "Invalid join progress"},
    };
    // Each round overwrites the file completely, so the cases do not depend on each other's order.
    for (const auto& c : cases) {
        write_progress(k, c.file_text);
        EXPECT_EQ(open(k), c.sentence) << c.name;
        // Nothing is replaced or lost by a refusal.
        EXPECT_EQ(read_text(file(k)), c.file_text) << c.name;
        // The token must survive as well, or a refused attempt would ruin the join that is still
        // pending.
        EXPECT_EQ(entry(k), token) << c.name;
    }

    // A null customerInvitation counts as none, so the plain join resumes. The unknown member has
    // to survive the resume too.
    Json extra = progress;
    extra["customerInvitation"] = nullptr;
    extra["note"] = "kept";
    write_progress(k, extra.dump(2));
    EXPECT_EQ(open(k), "ok");
    EXPECT_EQ(Json::parse(read_text(file(k)))["note"], "kept");
    EXPECT_EQ(join_marker(Json{{"deviceId", "d"}}).error(), "Join marker missing");
}

TEST_F(JoinProgressTest, LostEntriesAndFilesAndTheEnd) {
    const std::string k = key();
    ASSERT_EQ(open(k), "ok");
    const std::string first_token = *entry(k);

    // The session entry removed by hand: the join cannot go on.
    ASSERT_TRUE(store_->remove("quorvel", import_session_name(k)));
    // The file still names a device, but its token is lost. The join is refused instead of quietly
    // making a token that does not belong to that device.
    EXPECT_EQ(open(k), "This device needs to connect again");

    // The progress file removed by hand: a new join with a new token.
    fs::remove(file(k));
    ASSERT_EQ(open(k), "ok");
    ASSERT_TRUE(entry(k));
    // Without a progress file the attempt counts as a first one and makes a new token.
    EXPECT_NE(*entry(k), first_token);

    finish_plain_join(k);
    EXPECT_FALSE(fs::exists(file(k)));
    EXPECT_FALSE(entry(k));
    finish_plain_join(k);  // nothing left to remove is no failure
}

TEST_F(JoinProgressTest, TwoAccountsMakeTwoJoins) {
    const std::string first_key = key();
    auto first = open_or_start_plain_join(first_key, kEndpoint, kWorkspace);
    ASSERT_TRUE(first) << first.error();

    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(kOtherAccount);
    const std::string second_key = key(kOtherAccount);
    EXPECT_NE(second_key, first_key);
    // The other account's pending join is not this one's.
    EXPECT_EQ(open(first_key), kOtherAccountSentence);
    auto second = open_or_start_plain_join(second_key, kEndpoint, kWorkspace);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->device_id, first->device_id);
    EXPECT_TRUE(fs::exists(file(first_key)));
    EXPECT_TRUE(fs::exists(file(second_key)));
    // Starting the second join must leave the first one's entry alone, since its owner may sign in
    // again and resume it.
    EXPECT_EQ(*entry(first_key), first->session_token);
    EXPECT_EQ(*entry(second_key), second->session_token);
    for (const auto& k : {first_key, second_key})
        EXPECT_EQ(read_text(file(k)).find("\"code\""), std::string::npos);
}

TEST_F(JoinProgressTest, NoVerifiedAccountStartsNothing) {
    const std::string k = key();
    (void)accounts::reset_verified_account();
    // Only the status prefix is checked, so the rest of the sentence is free to change.
    EXPECT_EQ(open(k).rfind("403: ", 0), 0u);
    EXPECT_FALSE(fs::exists(file(k)));
}

}  // namespace
}  // namespace qv::workspace_pilot

namespace qv::workspace_pilot {
namespace {

// The same store, home and account, but the join belongs to a business: its file and session entry
// are named after "biz_1" and not after workspace and account.
class BusinessJoinProgress : public JoinProgressTest {
  protected:
    fs::path business_file() { return *business_join_progress_path("biz_1"); }
    std::optional<std::string> session() {
        auto text = store_->read("quorvel", "workspace-pilot-session-biz_1");
        if (!text || !*text) return std::nullopt;
        return **text;
    }
    std::string join(const std::string& endpoint = kEndpoint, const std::string& ws = kWorkspace) {
        auto r = open_or_start_business_join("biz_1", endpoint, ws);
        return r ? "ok" : r.error();
    }
};

TEST_F(BusinessJoinProgress, FourMembersAfterTheStoredTokenThenResumed) {
    auto first = open_or_start_business_join("biz_1", kEndpoint, kWorkspace);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(session());
    EXPECT_EQ(*session(), first->session_token);
    EXPECT_EQ(business_file().filename(), "biz_1.pending.json");
    const std::string text = read_text(business_file());
    const Json saved = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [name, value] : saved.items()) keys.push_back(name);
    // One member fewer than a plain import: a business join has no marker.
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "deviceId", "endpoint", "workspaceId"}));
    EXPECT_EQ(saved["accountId"], kAccount);
    EXPECT_EQ(text.find(first->session_token), std::string::npos);

    auto again = open_or_start_business_join("biz_1", kEndpoint, kWorkspace);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->session_token, first->session_token);
    // Resuming returns the device id from the file, so a retry reaches the host as the same
    // device.
    EXPECT_EQ(again->progress["deviceId"], saved["deviceId"]);
    EXPECT_EQ(read_text(business_file()), text);
}

TEST_F(BusinessJoinProgress, RefusalsKeepWhatIsPending) {
    ASSERT_EQ(join(), "ok");
    const std::string text = read_text(business_file());
    const std::string token = *session();
    EXPECT_EQ(join("https://elsewhere.example.test"),
              "A different host connection is pending for this business");
    EXPECT_EQ(join(kEndpoint, "ws_9"), "A different host connection is pending for this business");
    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(kOtherAccount);
    EXPECT_EQ(join(), kOtherAccountSentence);
    EXPECT_EQ(read_text(business_file()), text);
    // An absent entry would also fail here, because an empty optional does not equal any text.
    EXPECT_EQ(session(), token);

    // The other account is still signed in, yet the answer is about the broken file: it has to
    // parse before its account can be compared.
    std::ofstream(business_file()) << "{";
    EXPECT_EQ(join(), "Pending connection is invalid");
    fs::remove(business_file());
    // A folder in the file's place exists but cannot be read. That must be an error and not pass
    // for "nothing pending", which would start a new join.
    fs::create_directory(business_file());
    EXPECT_EQ(join(), "Cannot read pending connection");
    fs::remove(business_file());

    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(kAccount);
    // Nothing is pending now, so this starts a new join, whose session entry is then removed to
    // show that a file without its token is refused.
    ASSERT_EQ(join(), "ok");
    ASSERT_TRUE(store_->remove("quorvel", "workspace-pilot-session-biz_1"));
    EXPECT_EQ(join(), "This device needs to connect again");
}

}  // namespace
}  // namespace qv::workspace_pilot

namespace qv::workspace_pilot {
namespace {

// Remembers the entries it was asked to remove, in order.
class RemovalLog : public testing::FailingStore {
  public:
    using FailingStore::FailingStore;
    // Logs the name before passing the call on, so attempts that fail are recorded too; the last
    // test counts on that.
    Result<bool> remove(std::string_view s, std::string_view e) override {
        removed.emplace_back(e);
        return FailingStore::remove(s, e);
    }
    std::vector<std::string> removed;
};

class CustomerJoinProgress : public JoinProgressTest {
  protected:
    void SetUp() override {
        JoinProgressTest::SetUp();
        k_ = key();
    }
    // The letter selects one of two invitations with different ids and codes. The workspace is
    // overwritten to match the one in k_.
    Json invitation(char code = 'A') const {
        Json i = testing::customer_invitation(kEndpoint, code);
        i["workspaceId"] = kWorkspace;
        return i;
    }
    std::string open_customer(const Json& inv) {
        auto r = open_or_start_customer_join(k_, kEndpoint, inv);
        return r ? "ok" : r.error();
    }
    // The device id has its own entry, named after the session entry with a suffix, because a
    // customer join keeps it out of the progress file.
    std::optional<std::string> device_entry() {
        auto text = store_->read("quorvel", import_session_name(k_) + "-customer-device");
        if (!text || !*text) return std::nullopt;
        return **text;
    }
    std::string k_;
};

TEST_F(CustomerJoinProgress, TheInvitationWithoutItsCodeAndTheDeviceOnlyInTheStore) {
    auto first = open_or_start_customer_join(k_, kEndpoint, invitation());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(device_entry());
    EXPECT_EQ(*device_entry(), first->device_id);
    EXPECT_EQ(first->device_id.size(), 43u);
    EXPECT_EQ(*entry(k_), first->session_token);
    // The progress handed back does contain the device id, though the file does not. Code that
    // saves this object has to take the id out first.
    EXPECT_EQ(first->progress["deviceId"], first->device_id);

    const std::string text = read_text(file(k_));
    const Json saved = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [name, value] : saved.items()) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "customerInvitation", "endpoint",
                                              "marker", "workspaceId"}));
    // Everything but the code is stored, so a later invitation can be compared with the pending
    // one.
    Json without_code = invitation();
    without_code.erase("code");
    EXPECT_EQ(saved["customerInvitation"], without_code);
    // Looks for the value of the code anywhere in the text, which would also catch it under
    // another member's name.
    EXPECT_EQ(text.find(invitation()["code"].get<std::string>()), std::string::npos);
    EXPECT_EQ(text.find(first->device_id), std::string::npos);
    EXPECT_EQ(text.find(first->session_token), std::string::npos);

    // The owner re-issued the invitation for the same server: it replaces
    // the stored one, the device and the session stay.
    auto again = open_or_start_customer_join(k_, kEndpoint, invitation('B'));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->device_id, first->device_id);
    EXPECT_EQ(again->session_token, first->session_token);
    EXPECT_EQ(*join_marker(again->progress), *join_marker(first->progress));
    const Json replaced = Json::parse(read_text(file(k_)));
    EXPECT_EQ(replaced["customerInvitation"]["invitationId"], invitation('B')["invitationId"]);
    EXPECT_FALSE(replaced["customerInvitation"].contains("code"));
    // Replacing the invitation rewrites the file, the moment at which the device id from the
    // returned progress could slip in.
    EXPECT_FALSE(replaced.contains("deviceId"));
    // The same invitation once more writes nothing.
    const std::string latest = read_text(file(k_));
    ASSERT_EQ(open_customer(invitation('B')), "ok");
    EXPECT_EQ(read_text(file(k_)), latest);
}

TEST_F(CustomerJoinProgress, AnotherServerOrAPlainJoinIsRefused) {
    ASSERT_EQ(open_customer(invitation()), "ok");
    const std::string text = read_text(file(k_));
    const std::string binding = "A different customer server binding is pending for this workspace";
    struct Case {
        const char* member;
        Json value;
    };
    // These members tie a join to one server. Changing any one of them is enough for a refusal.
    const std::vector<Case> cases = {{"activationId", "act_10"},
                                     {"serverFingerprint", std::string(64, 'e')},
                                     {"serverEpoch", 8},
                                     {"testMode", true},
                                     {"authorityId", "another-authority"}};
    for (const auto& c : cases) {
        // Built on the second invitation, which is accepted unchanged as a re-issue, so the
        // refusal can come only from the one member altered here.
        Json other = invitation('B');
        other[c.member] = c.value;
        EXPECT_EQ(open_customer(other), binding) << c.member;
        EXPECT_EQ(read_text(file(k_)), text) << c.member;
    }
    // The plain path refuses a customer join as well, so neither kind can take over the other's
    // pending file.
    EXPECT_EQ(open(k_), "Customer join progress cannot be reused by a legacy invitation");

    // A plain join pending for the workspace.
    finish_customer_join(k_);
    ASSERT_EQ(open(k_), "ok");
    EXPECT_EQ(open_customer(invitation()), binding);
    // The refusal came before a device id was stored for the customer join.
    EXPECT_FALSE(device_entry());
}

TEST_F(CustomerJoinProgress, ALostDeviceEntryAndTheEndInOrder) {
    ASSERT_EQ(open_customer(invitation()), "ok");
    const std::string session = import_session_name(k_);
    ASSERT_TRUE(store_->remove("quorvel", session + "-customer-device"));
    // The session entry is still there, but without the device id the join cannot prove to be the
    // same device, so it is refused and not started again.
    EXPECT_EQ(open_customer(invitation()), "This device needs to connect again");

    // Fills in the related entries, including the device entry removed above, so that the cleanup
    // has all of them to find.
    for (const char* suffix : {"-customer-device", "-customer-identity", "-owner-recovery",
                               "-owner-recovery-proof-customer-identity"})
        ASSERT_TRUE(store_->write("quorvel", session + suffix, "x"));
    auto log = std::make_shared<RemovalLog>(store_);
    platform::set_credential_store(log);
    finish_customer_join(k_);
    // The order is part of the check: the session goes first, then the entries derived from its
    // name.
    EXPECT_EQ(log->removed, (std::vector<std::string>{
                                session, session + "-customer-device", session + "-customer-identity",
                                session + "-owner-recovery",
                                session + "-owner-recovery-proof-customer-identity"}));
    EXPECT_FALSE(fs::exists(file(k_)));
    // Read from the wrapped store, so it shows that the removals got through and were not merely
    // logged.
    EXPECT_EQ(store_->list("quorvel").value(), std::vector<std::string>{});

    // A failing removal stops nothing: every entry is still tried.
    log->fail_removals_after(0);
    finish_customer_join(k_);
    // The log was not cleared: five names from the first finish and five from the second make ten.
    // Stopping at the first failure would have given six.
    EXPECT_EQ(log->removed.size(), 10u);
}

}  // namespace
}  // namespace qv::workspace_pilot
