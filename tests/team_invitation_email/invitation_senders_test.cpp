// The Email Setup list, the credential keys, the sending account and the
// sender list: against a recording fake backend and the session's Secret
// Service, and once against the real bundle's settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "app/command.hpp"
#include "backend/runner.hpp"
#include "settings/skill_credentials.hpp"
#include "team_invitation_email/email_accounts.hpp"
#include "team_invitation_email/email_support.hpp"
#include "team_invitation_email/mail_servers.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/team_account.hpp"

namespace qv::team_invitation_email {
void register_commands(router::CommandTable& t);
namespace {

using Json = nlohmann::json;

// The answer when an account's address or password is absent or malformed. The wording is repeated
// here so that a change in the program's text fails these tests.
constexpr const char* kFinish = "Finish configuring this account in Settings \u2192 Email Setup";
// The answer when address and password are fine but an imap account's host or port is not.
constexpr const char* kConfigure = "Configure an SMTP host and TLS port 465 or 587 in Email Setup";

// The list is JSON text inside the JSON reply, so it is encoded twice: an empty list becomes
// {"data":"[]","success":true} once the caller dumps it.
Json setup_reply(const Json& entries) {
    return Json{{"success", true}, {"data", entries.dump()}};
}

// Folds both outcomes into one string, the account as JSON or the error sentence. Parsing the
// result as JSON therefore throws, and fails the test, when the account was refused.
std::string resolved(std::string_view id) {
    auto r = resolve_sending_account(id, "biz-1");
    return r ? r->dump() : r.error();
}

// Each test starts signed in, with the backend's answer chosen by reply_with. That answer stays in
// force until the next reply_with, so one reply can serve several commands and lookups.
class InvitationSenders : public testing::FakeReplyTest {
  protected:
    InvitationSenders() : FakeReplyTest(register_commands) {}
    void SetUp() override {
        FakeReplyTest::SetUp();
        testing::sign_in_team_account("acct-h60-senders");
    }
    // A fixture object lives for one test, so its credentials are removed before the next test
    // begins.
    testing::SkillCredentials creds_;
};

// The pair "pop" and "a.b" breaks both rules and gets the sentence about the id, which shows that
// the id is checked before the type.
TEST(EmailCredentialKeys, TheIdRuleFirstThenTheType) {
    struct Case {
        std::string type, id, answer;
    };
    // Ids and types are case-sensitive: "Gmail" is an ordinary id and gets a suffix, while the
    // type "GMAIL" is unsupported. An id may have 100 characters but not 101.
    const std::vector<Case> cases = {
        {"gmail", "gmail", "GMAIL_ADDRESS GMAIL_APP_PASSWORD SMTP_HOST SMTP_PORT"},
        {"outlook", "outlook", "OUTLOOK_EMAIL OUTLOOK_APP_PASSWORD SMTP_HOST SMTP_PORT"},
        {"imap", "work", "IMAP_EMAIL_work IMAP_PASSWORD_work SMTP_HOST_work SMTP_PORT_work"},
        // The three bare ids have no suffix whatever the type.
        {"imap", "outlook", "IMAP_EMAIL IMAP_PASSWORD SMTP_HOST SMTP_PORT"},
        {"gmail", "imap", "GMAIL_ADDRESS GMAIL_APP_PASSWORD SMTP_HOST SMTP_PORT"},
        {"gmail", "Gmail", "GMAIL_ADDRESS_Gmail GMAIL_APP_PASSWORD_Gmail SMTP_HOST_Gmail SMTP_PORT_Gmail"},
        {"outlook", std::string(100, 'z'), "OUTLOOK_EMAIL_" + std::string(100, 'z') + " OUTLOOK_APP_PASSWORD_" +
                                            std::string(100, 'z') + " SMTP_HOST_" + std::string(100, 'z') +
                                            " SMTP_PORT_" + std::string(100, 'z')},
        {"pop", "work", "Unsupported email account"},
        {"GMAIL", "work", "Unsupported email account"},
        {"pop", "a.b", "Choose an account from Email Setup"},
        {"gmail", "", "Choose an account from Email Setup"},
        {"gmail", std::string(101, 'z'), "Choose an account from Email Setup"},
        {"gmail", "a b", "Choose an account from Email Setup"},
    };
    for (const auto& c : cases) {
        auto keys = email_credential_keys(c.type, c.id);
        // Joins the four names in a fixed order, or takes the error, so a single comparison covers
        // success and refusal.
        const std::string got = keys ? keys->address + " " + keys->password + " " + keys->smtp_host +
                                           " " + keys->smtp_port
                                     : keys.error();
        EXPECT_EQ(got, c.answer) << c.type << " " << c.id;
    }
}

// Zero doubles as the answer for text that is no port, so a caller cannot tell "0" from a refusal.
// Signs, spaces and fractions are refused, leading zeros are not, and numbers above 65535, even
// those too big for 64 bits, give 0 instead of wrapping round.
TEST(EmailPortCredential, AWholeNumberOrZero) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"465", 465}, {"587", 587}, {"0", 0},      {"65535", 65535}, {"65536", 0},
        {" 465", 0},  {"465 ", 0},  {"+465", 0},   {"-1", 0},        {"", 0},
        {"4.5", 0},   {"0465", 465}, {"99999999999999999999", 0}};
    for (const auto& [text, port] : cases) EXPECT_EQ(parse_port_credential(text), port) << text;
}

TEST_F(InvitationSenders, TwoEntriesOfWhichOneLacksItsPassword) {
    creds_.set("IMAP_EMAIL_h60full", "full@example.com");
    creds_.set("IMAP_PASSWORD_h60full", "secret-full");
    creds_.set("SMTP_HOST_h60full", "mail.example.com");
    creds_.set("SMTP_PORT_h60full", "587");
    creds_.set("GMAIL_ADDRESS_h60half", "half@example.com");
    // The last two entries, one with a number as id and one that is not an object, must be skipped
    // without spoiling the list for the others.
    reply_with(setup_reply(Json::array({{{"id", "h60half"}, {"type", "gmail"}, {"label", "Half"}},
                                         {{"id", "h60full"}, {"type", "imap"}, {"label", {{"x", 1}}}},
                                         {{"id", 7}, {"type", "imap"}},
                                         "not an entry"}))
                   .dump());
    auto a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    // h60half is left out because it has no password yet. The label is passed on as stored, even
    // when it is an object.
    EXPECT_EQ(a.value, Json::parse(R"([{"id":"h60full","address":"full@example.com","label":{"x":1}}])"));
    auto sent = requests();
    ASSERT_FALSE(sent.empty());
    // Arguments of the first backend call: the list is read from the settings under the key
    // email_accounts.
    EXPECT_EQ(sent[0].args, Json::array({"settings-kv-get", "email_accounts"}));

    EXPECT_EQ(resolved("h60half"), kFinish);
    EXPECT_EQ(Json::parse(resolved("h60full")),
              Json::parse(R"({"address":"full@example.com","password":"secret-full",)"
                          R"("host":"mail.example.com","port":587})"));
    // The password alone completes this account. No SMTP host or port is stored for it, because
    // the gmail type brings its own host and port 465.
    creds_.set("GMAIL_APP_PASSWORD_h60half", "app-pw");
    EXPECT_EQ(Json::parse(resolved("h60half")),
              (Json{{"address", "half@example.com"},
                    {"password", "app-pw"},
                    {"host", gmail_smtp_host()},
                    {"port", 465}}));
    a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_EQ(a.value.size(), 2u);
    // The senders keep the order of the stored list, so the newly completed account comes first.
    EXPECT_EQ(a.value[0], (Json{{"id", "h60half"}, {"address", "half@example.com"}, {"label", "Half"}}));
}

// Address and password are valid throughout, so only the host and port decide each case.
TEST_F(InvitationSenders, SmtpHostAndPortOfAnImapAccount) {
    creds_.set("IMAP_EMAIL_h60port", "port@example.com");
    creds_.set("IMAP_PASSWORD_h60port", "pw");
    reply_with(setup_reply(Json::array({{{"id", "h60port"}, {"type", "imap"}}})).dump());
    struct Case {
        std::string host, port, answer;
    };
    // Only 465 and 587 are accepted, though 993 and 25 are ports too; "0587" passes because it
    // parses to 587. A host must not be empty or contain white space, the no-break space included,
    // and may be 253 characters long but not 254.
    const std::vector<Case> cases = {
        {"mail.example.com", "993", kConfigure},
        {"mail.example.com", " 465", kConfigure},
        {"mail.example.com", "25", kConfigure},
        {"mail.example.com", "", kConfigure},
        {"", "465", kConfigure},
        {"mail example.com", "465", kConfigure},
        {"mail.example.com\t", "465", kConfigure},
        {"mail\u00a0example.com", "465", kConfigure},
        {std::string(254, 'h'), "465", kConfigure},
        {std::string(253, 'h'), "465", "ok"},
        {"mail.example.com", "465", "ok"},
        {"mail.example.com", "0587", "ok"},
    };
    for (const auto& c : cases) {
        creds_.set("SMTP_HOST_h60port", c.host);
        creds_.set("SMTP_PORT_h60port", c.port);
        // The second argument is empty here and "biz-1" in resolved(); an account resolves with
        // either.
        auto r = resolve_sending_account("h60port", "");
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.answer) << c.host << "|" << c.port;
    }
    // An empty credential reads as no credential.
    creds_.remove("SMTP_HOST_h60port");
    EXPECT_EQ(resolved("h60port"), kConfigure);
}

// The address becomes the mail's From header, where a line break could begin another header such
// as Bcc. Control characters are refused for that reason, DEL and the two-byte U+0085 among them.
// Beyond that only an at sign is asked for, so "@" alone passes.
TEST_F(InvitationSenders, TheAddressAndPasswordRules) {
    creds_.set("OUTLOOK_APP_PASSWORD_h60addr", "pw");
    reply_with(setup_reply(Json::array({{{"id", "h60addr"}, {"type", "outlook"}, {"label", "A"}}})).dump());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no-at-sign.example.com", kFinish},
        {"me@example.com\nBcc: other@example.com", kFinish},
        {"me@exa\rmple.com", kFinish},
        {"me@example.com\x7f", kFinish},
        {"me@example.com\u0085", kFinish},
        {"me@example.com", "ok"},
        {"@", "ok"},
    };
    for (const auto& [address, answer] : cases) {
        creds_.set("OUTLOOK_EMAIL_h60addr", address);
        auto r = resolve_sending_account("h60addr", "");
        EXPECT_EQ(r ? std::string("ok") : r.error(), answer) << address;
        // The same rule seen through the list: an account that cannot be resolved is dropped
        // silently, and the command still succeeds.
        auto a = call("workspace_invitation_senders");
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value.size(), answer == "ok" ? 1u : 0u) << address;
    }
    // The loop ended on "@", so a usual address is put back before the host and port are looked
    // at. An outlook account takes both from its type, with port 587 where gmail has 465.
    creds_.set("OUTLOOK_EMAIL_h60addr", "me@example.com");
    auto ok = resolve_sending_account("h60addr", "");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["host"], outlook_smtp_host());
    EXPECT_EQ((*ok)["port"], 587);
    // An empty password counts as a missing one.
    creds_.set("OUTLOOK_APP_PASSWORD_h60addr", "");
    EXPECT_EQ(resolved("h60addr"), kFinish);
}

// Faults come at two levels. A bad entry has its own sentence when it is resolved but only
// shortens the list; a bad reply fails the list command and every lookup alike.
TEST_F(InvitationSenders, EntryAndListSentences) {
    reply_with(setup_reply(Json::array({{{"id", "h60n"}, {"type", 3}},
                                         {{"id", "h60p"}, {"type", "pop"}},
                                         {{"id", "h60.x"}, {"type", "imap"}},
                                         {{"type", "imap"}}}))
                   .dump());
    EXPECT_EQ(resolved("h60n"), "Invalid email account");
    EXPECT_EQ(resolved("h60p"), "Unsupported email account");
    // This id is in the stored list and still fails, on its dot. The next one is well formed but
    // not in the list, and both get the same sentence.
    EXPECT_EQ(resolved("h60.x"), "Choose an account from Email Setup");
    EXPECT_EQ(resolved("h60ghost"), "Choose an account from Email Setup");
    // Entry-level failures leave the list empty without a message.
    auto a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::array());

    // The first four fail on the reply itself: success must be the boolean true, so the text
    // "true" is not enough. The last three pass that check, but their data is an object, broken
    // JSON, or a string that merely contains "[]".
    const std::vector<std::pair<std::string, std::string>> replies = {
        {R"({"success":false,"data":"[]"})", "Cannot read Email Setup"},
        {R"({"success":"true","data":"[]"})", "Cannot read Email Setup"},
        {R"({"data":"[]"})", "Cannot read Email Setup"},
        {"not json", "Cannot read Email Setup"},
        {R"({"success":true,"data":"{\"id\":\"a\"}"})", "Email Setup is invalid"},
        {R"({"success":true,"data":"[1,"})", "Email Setup is invalid"},
        {R"({"success":true,"data":"\"[]\""})", "Email Setup is invalid"},
    };
    for (const auto& [text, sentence] : replies) {
        reply_with(text);
        auto r = call("workspace_invitation_senders");
        EXPECT_FALSE(r.ok) << text;
        EXPECT_EQ(r.value, sentence) << text;
        // The reply is judged before the entry is looked for, so h60n now gets the list's sentence
        // and no longer "Invalid email account".
        EXPECT_EQ(resolved("h60n"), sentence) << text;
    }
}

// The reply is a valid empty list, so the refusal can come only from the missing sign-in. That no
// request was recorded shows the account is checked before the backend is asked.
TEST_F(InvitationSenders, ASignedOutAccountReadsNothing) {
    reply_with(setup_reply(Json::array()).dump());
    ASSERT_TRUE(accounts::reset_verified_account());
    auto a = call("workspace_invitation_senders");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, accounts::kSignInRequired);
    EXPECT_TRUE(requests().empty());
}

// The unsuffixed keys are shared names, so every case that reads them runs
// here, one after the other.
TEST_F(InvitationSenders, OlderSingleAccountsAndTheBareIds) {
    // The credential store outlives the process, and an address left there would turn up as an
    // older account in the empty-list cases below.
    for (const char* key : {"GMAIL_ADDRESS", "GMAIL_APP_PASSWORD", "OUTLOOK_EMAIL", "IMAP_EMAIL",
                            "IMAP_PASSWORD", "SMTP_HOST", "SMTP_PORT"})
        creds_.remove(key);
    // A missing, empty or non-text `data` is an empty list: nothing to fall back to yet.
    for (const char* text : {R"({"success":true})", R"({"success":true,"data":""})",
                             R"({"success":true,"data":null})", R"({"success":true,"data":{"id":"x"}})",
                             R"({"success":true,"data":"[]"})"}) {
        reply_with(text);
        auto entries = read_email_setup();
        ASSERT_TRUE(entries) << text << entries.error();
        EXPECT_TRUE(entries->empty()) << text;
    }

    // A single stored address is enough to turn those empty replies into one entry whose id, type
    // and label are all "gmail".
    creds_.set("GMAIL_ADDRESS", "old@example.com");
    for (const char* text : {R"({"success":true})", R"({"success":true,"data":{"id":"x"}})",
                             R"({"success":true,"data":"[]"})"}) {
        reply_with(text);
        auto entries = read_email_setup();
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 1u) << text;
        EXPECT_EQ((*entries)[0], (Json{{"id", "gmail"}, {"type", "gmail"}, {"label", "gmail"}}));
    }
    // The older account is in the setup list but cannot send: it has an address and no password.
    // That is why the sender list below is empty while read_email_setup returned one entry.
    EXPECT_EQ(resolved("gmail"), kFinish);
    auto a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::array());
    creds_.set("GMAIL_APP_PASSWORD", "old-app-pw");
    a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::parse(R"([{"id":"gmail","address":"old@example.com","label":"gmail"}])"));

    // Only the address is looked at, in the order gmail, outlook, imap.
    creds_.set("IMAP_EMAIL", "imap@example.com");
    // Written after the imap address but expected before it, so the order cannot come from the
    // order of writing.
    creds_.set("OUTLOOK_EMAIL", "outlook@example.com");
    auto entries = read_email_setup();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1]["id"], "outlook");
    EXPECT_EQ((*entries)[2]["id"], "imap");

    // A stored list wins over the older accounts; id "outlook" of type imap
    // uses the imap keys without a suffix.
    creds_.set("IMAP_PASSWORD", "imap-pw");
    creds_.set("SMTP_HOST", "smtp.example.com");
    creds_.set("SMTP_PORT", "465");
    // OUTLOOK_EMAIL still holds another address, so reading keys by id instead of type would show
    // in the result. The gmail account is complete too, and its absence from the list below shows
    // that the older accounts are no longer consulted.
    reply_with(setup_reply(Json::array({{{"id", "outlook"}, {"type", "imap"}, {"label", "Work"}}})).dump());
    EXPECT_EQ(Json::parse(resolved("outlook")),
              Json::parse(R"({"address":"imap@example.com","password":"imap-pw",)"
                          R"("host":"smtp.example.com","port":465})"));
    a = call("workspace_invitation_senders");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::parse(R"([{"id":"outlook","address":"imap@example.com","label":"Work"}])"));
}

// No fake backend here: the list is written through the bundle's own settings call and read back
// by the command, which proves that both agree on the key and the encoding.
TEST(InvitationSendersBundle, TheListComesFromTheRealSettings) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::SkillCredentials creds;
    testing::sign_in_team_account("acct-h60-bundle");
    creds.set("IMAP_EMAIL_h60real", "real@example.com");
    creds.set("IMAP_PASSWORD_h60real", "pw");
    creds.set("SMTP_HOST_h60real", "smtp.example.com");
    creds.set("SMTP_PORT_h60real", "587");
    // The second entry has no credentials, so its absence from the answer shows that the stored
    // list is checked against the credential store.
    const Json list = Json::array({{{"id", "h60real"}, {"type", "imap"}, {"label", "Real"}},
                                   {{"id", "h60none"}, {"type", "imap"}, {"label", "None"}}});
    auto saved = backend::run_node_api({"settings-kv-set", "email_accounts", list.dump()});
    ASSERT_TRUE(saved) << saved.error();
    router::CommandTable table;
    register_commands(table);
    auto a = testing::call_command(table, "workspace_invitation_senders", Json::object());
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, Json::parse(R"([{"id":"h60real","address":"real@example.com","label":"Real"}])"));
}

// The page stores an account's four credentials under the names Email Setup
// gives them, through the program's own command table, and the account
// becomes a sender. The names stay the core's: the credential server, which
// serves the bundle, still hands none of them out.
TEST(InvitationSendersBundle, AnAccountWhoseCredentialsThePageSavedSends) {
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::sign_in_team_account("acct-h60-page");
    // The full table is needed because the settings and credential commands used here are not the
    // only-mail ones that register_commands adds.
    const router::CommandTable& table = router::command_table();
    auto call = [&](const std::string& name, Json args) {
        return testing::call_command(table, name, std::move(args));
    };
    const Json list = Json::array({{{"id", "work"}, {"type", "imap"}, {"label", "Work"}}});
    auto r = call("settings_kv_set", {{"key", "email_accounts"}, {"value", list.dump()}});
    ASSERT_TRUE(r.ok) << r.value;
    const std::vector<std::pair<std::string, std::string>> creds = {
        {"IMAP_EMAIL_work", "work@example.com"},
        {"IMAP_PASSWORD_work", "pw-work-0123456789"},
        {"SMTP_HOST_work", "smtp.example.com"},
        {"SMTP_PORT_work", "465"}};
    for (const auto& [key, value] : creds) {
        r = call("save_skill_cred", {{"key", key}, {"value", value}});
        EXPECT_TRUE(r.ok && r.value.is_null()) << key << " " << r.value;
        EXPECT_FALSE(settings::is_allowed_credential_key(key)) << key;
    }
    r = call("get_skill_cred", {{"key", "IMAP_PASSWORD_work"}});
    // Only the last four characters are shown. Eight stars stand for the fourteen hidden ones, so
    // the mask does not give the length away.
    EXPECT_EQ(r.value, "********6789");
    r = call("workspace_invitation_senders", Json::object());
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value,
              Json::parse(R"([{"id":"work","address":"work@example.com","label":"Work"}])"));

    // Only an account's own names are let through; others keep the rule.
    for (const char* key : {"IMAP_EMAIL_wo.rk", "IMAP_EMAIL_w\u00f6rk", "POP_EMAIL_work",
                            "weather_key", "IMAP_EMAILwork"}) {
        // The near misses are a dot in the id, a letter outside ASCII, a type that does not exist,
        // and no underscore before the id; weather_key is no account name at all.
        r = call("save_skill_cred", {{"key", key}, {"value", "v"}});
        EXPECT_EQ(r.value, std::string(settings::kCredentialNameText)) << key;
    }
    // Also the clean-up: no SkillCredentials object tracks these keys, since the commands wrote
    // them.
    for (const auto& [key, value] : creds) {
        r = call("delete_skill_cred", {{"key", key}});
        EXPECT_TRUE(r.ok) << key << " " << r.value;
    }
    r = call("workspace_invitation_senders", Json::object());
    // The account is still in the settings, but without credentials it is no sender, and the
    // answer is an empty list, not an error.
    EXPECT_EQ(r.value, Json::array());
}

}  // namespace
}  // namespace qv::team_invitation_email
