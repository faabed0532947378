// The e-mail connection test through the router: the script's sentences,
// sign-ins at loopback IMAP and SMTP servers on their real ports, the core's
// own limits, and the child as /proc shows it while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "app/runtime.hpp"
#include "backend/runtime_paths.hpp"
#include "team_invitation_email/connection_test.hpp"
#include "team_invitation_email/email_script.hpp"
#include "team_invitation_email/email_support.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/team_account.hpp"

namespace qv::team_invitation_email {
void register_commands(router::CommandTable& t);
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kConnected = "Connected to IMAP and SMTP. No email was sent.";
constexpr const char* kNotAuthenticated =
    "Could not authenticate with IMAP and SMTP. Check the hosts, TLS ports, and password or app "
    "password.";
constexpr const char* kPorts = "Use IMAP TLS port 993 and SMTP TLS port 465 or 587.";
constexpr const char* kHosts = "Enter valid IMAP and SMTP hosts.";
constexpr const char* kTimedOut = "Email connection test timed out or the account changed";
// The quote, the backslash and the spaces make a successful sign-in prove that the password
// survives JSON encoding and decoding unchanged.
constexpr const char* kPassword = "pass\"word \\ with spaces";

// The servers at 127.60.0.<octet>, knowing one account.
testing::MailServers::Options servers_at(int octet, bool silent_imap = false) {
    // The ports are fixed, so each test takes its own octet (1, 2 or 3) and its servers do not
    // compete with another test's for an address.
    testing::MailServers::Options o;
    o.octet = octet;
    o.users = {{"me@example.com", kPassword}};
    o.silent_imap = silent_imap;
    return o;
}

class EmailConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_commands(table_);
        // Without a verified account the command answers only with the sign-in sentence, as the
        // end of CoreLimitsAndTheRuntime shows.
        testing::sign_in_team_account("acct-h60-mail");
    }

    testing::CommandReply run(const Json& draft) {
        return testing::call_command(table_, "personal_email_connection_test", {{"draft", draft}});
    }
    // The script's sentence, or the core's failure as "core: ...".
    std::string sentence(const Json& draft) {
        // The prefix separates near-identical texts: the core's "core: Email settings are too
        // large" and the script's "Email settings are too large." A "?" means that the reply
        // lacked the expected field.
        auto a = run(draft);
        if (!a.ok) return "core: " + a.value.get<std::string>();
        if (a.value.value("ok", false)) return a.value.value("message", "?");
        return a.value.value("error", "?");
    }

    Json imap_draft(const std::string& address, int smtp_port) const {
        // There is no imapPort here, and the "good 587" case still connects, so an absent port is
        // accepted while an explicit null is refused.
        return {{"type", "imap"},       {"email", "me@example.com"}, {"password", kPassword},
                {"imapHost", address}, {"smtpHost", address},       {"smtpPort", smtp_port}};
    }

    router::CommandTable table_;
    testing::TempHome home_;
    testing::PrivatePython python_;
};

TEST_F(EmailConnectionTest, EveryDraftSentenceInItsOrder) {
    testing::MailServers mail(servers_at(1));
    ASSERT_EQ(mail.error(), "");
    const std::string at = mail.address();
    const Json good = imap_draft(at, 465);
    // The draft is taken by value, so good stays intact and calls can be nested to put two faults
    // in one draft.
    auto with = [&](Json draft, const char* key, Json value) {
        draft[key] = std::move(value);
        return draft;
    };
    auto without = [&](Json draft, const char* key) {
        draft.erase(key);
        return draft;
    };
    struct Case {
        std::string name;
        Json draft;
        std::string answer;
    };
    // Rows with two faults fix the order of the checks: type before email, password before host,
    // host before port. Lengths sit on the edge of their limits: 309 letters plus the 12 of
    // "@example.com" make an address of 321, and a host of 253 passes on to the port rule while
    // 254 is refused. A port given as text is refused even when its number is right.
    const std::vector<Case> cases = {
        {"array", Json::array({good}), "Email connection test failed."},
        {"text", "{}", "Email connection test failed."},
        {"null", nullptr, "Email connection test failed."},
        {"no type", without(good, "type"), "Choose a supported email account."},
        {"pop", with(good, "type", "pop"), "Choose a supported email account."},
        {"type case", with(with(good, "type", "IMAP"), "email", 5), "Choose a supported email account."},
        {"no email", without(good, "email"), "Enter a valid email address."},
        {"email no dot", with(good, "email", "me@example"), "Enter a valid email address."},
        {"email space", with(good, "email", "m e@example.com"), "Enter a valid email address."},
        {"email two ats", with(good, "email", "me@ex@ample.com"), "Enter a valid email address."},
        {"email 321", with(good, "email", std::string(309, 'm') + "@example.com"), "Enter a valid email address."},
        {"no password", with(with(good, "password", ""), "imapHost", "-x"),
         "Enter the account password or app password."},
        {"password 4097", with(good, "password", std::string(4097, 'p')),
         "Enter the account password or app password."},
        {"leading hyphen", with(good, "imapHost", "-mail.example.com"), kHosts},
        {"trailing dot", with(good, "smtpHost", "mail.example.com."), kHosts},
        {"host 254", with(good, "smtpHost", std::string(254, 'h')), kHosts},
        {"host underscore", with(good, "imapHost", "mail_1.example.com"), kHosts},
        {"host number", with(good, "imapHost", 127), kHosts},
        {"no smtp host", without(good, "smtpHost"), kHosts},
        // A one-letter host passes the host rule: the port rule comes next.
        {"one letter", with(with(good, "imapHost", "q"), "imapPort", 143), kPorts},
        {"253 host", with(with(good, "smtpHost", std::string(253, 'h')), "smtpPort", 25), kPorts},
        {"imap 143", with(good, "imapPort", 143), kPorts},
        {"imap null", with(good, "imapPort", nullptr), kPorts},
        {"imap text", with(good, "imapPort", "993"), kPorts},
        {"smtp text 587", with(good, "smtpPort", "587"), kPorts},
        {"smtp 25", with(good, "smtpPort", 25), kPorts},
        {"smtp missing", without(good, "smtpPort"), kPorts},
        {"gmail imap 143", Json{{"type", "gmail"}, {"email", "me@example.com"}, {"password", "x"},
                                {"imapPort", 143}}, kPorts},
        {"outlook imap 143", Json{{"type", "outlook"}, {"email", "me@example.com"}, {"password", "x"},
                                  {"imapPort", 143}}, kPorts},
        {"wrong password", with(good, "password", "wrong"), kNotAuthenticated},
        {"wrong user", with(good, "email", "other@example.com"), kNotAuthenticated},
        {"good 465", with(good, "imapPort", 993), kConnected},
        {"good 587", imap_draft(at, 587), kConnected},
        // Gmail's fixed port 465 is used whatever the draft says.
        {"gmail smtp 25", Json{{"type", "gmail"}, {"email", "me@example.com"}, {"password", kPassword},
                               {"smtpPort", 25}, {"imapHost", "-"}}, kConnected},
        {"outlook", Json{{"type", "outlook"}, {"email", "me@example.com"}, {"password", kPassword}},
         kConnected},
    };
    // All at once: each run is a fresh interpreter, and they do not interfere.
    std::vector<std::future<std::string>> answers;
    // Each task gets its own copy of the draft, made before its thread starts, so it does not
    // depend on the loop variable. The futures are stored in case order, which lets the next loop
    // match answers to names whatever finishes first.
    for (const auto& c : cases)
        answers.push_back(std::async(std::launch::async, [&, draft = c.draft] { return sentence(draft); }));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i].get(), cases[i].answer) << cases[i].name;

    // The servers saw sign-ins over TLS only, and no message.
    std::vector<std::string> smtp_logins;
    for (const auto& e : mail.log()) {
        EXPECT_NE(e["event"], "mail");
        EXPECT_NE(e["event"], "data");
        if (e["event"] == "login" && e["server"] != "imap") {
            EXPECT_EQ(e["tls"], true);
            if (e["accepted"] == true) smtp_logins.push_back(e["server"]);
        }
    }
    // The runs overlap, so the sign-ins arrive in any order. Four cases connect: "good 465" and
    // the gmail one on port 465, "good 587" and the outlook one on 587.
    std::sort(smtp_logins.begin(), smtp_logins.end());
    EXPECT_EQ(smtp_logins, (std::vector<std::string>{"smtp465", "smtp465", "smtp587", "smtp587"}));
}

TEST_F(EmailConnectionTest, ServerTextNeverReachesThePage) {
    testing::MailServers mail(servers_at(2));
    ASSERT_EQ(mail.error(), "");
    for (const Json& draft : {imap_draft(mail.address(), 465), imap_draft(mail.address(), 587)}) {
        Json wrong = draft;
        wrong["password"] = "wrong";
        auto a = run(wrong);
        // A refused sign-in is still a successful command; the failure is told by ok false inside
        // the value.
        ASSERT_TRUE(a.ok) << a.value;
        // Comparing the whole object also rules out an extra field that could carry server text.
        EXPECT_EQ(a.value, (Json{{"ok", false}, {"error", kNotAuthenticated}}));
        EXPECT_EQ(a.value.dump().find("server-detail"), std::string::npos);
    }
    // IMAP refused the login, so SMTP was never asked.
    for (const auto& e : mail.log()) EXPECT_EQ(e["server"], "imap") << e;
    // A server whose certificate this computer does not trust fails the same way.
    testing::ScopedEnv untrusted{{"SSL_CERT_FILE", (std::string(QV_SOURCE_DIR) + "/tests/team_invitation_email/no-such-ca.pem")}};
    // The password is right this time, so only the certificate can cause the failure.
    EXPECT_EQ(sentence(imap_draft(mail.address(), 465)), kNotAuthenticated);
}

TEST_F(EmailConnectionTest, TheScriptsOwnInputRules) {
    auto python = backend::bundled_python_path();
    ASSERT_TRUE(python);
    // Marker words for the core's own failures. direct() returns such a failure as a bare string,
    // which cannot equal the objects expected below.
    const EmailScriptSentences s{"start", "input", "supply", "stopped", "timeout", "read"};
    auto direct = [&](const std::string& input) {
        auto out = run_email_script(*python, connection_test_script(), input, s);
        return out ? Json::parse(*out) : Json(out.error());
    };
    // The input is 8 characters long, so the missing value is at offset 8, which is column 9 when
    // counting from 1.
    EXPECT_EQ(direct("{\"type\":"), (Json{{"ok", false}, {"error", "Expecting value: line 1 column 9 (char 8)"}}));
    EXPECT_EQ(direct(""), (Json{{"ok", false}, {"error", "Expecting value: line 1 column 1 (char 0)"}}));
    // Spaces alone would give "Expecting value", so this answer shows that the size is judged
    // before parsing.
    EXPECT_EQ(direct(std::string(16385, ' ')), (Json{{"ok", false}, {"error", "Email settings are too large."}}));
    // 16383 spaces and a digit make 16384 bytes, which is within the limit. They parse as the
    // number 7, which is not an object, hence the general failure.
    EXPECT_EQ(direct(std::string(16383, ' ') + "7"), (Json{{"ok", false}, {"error", "Email connection test failed."}}));
}

TEST_F(EmailConnectionTest, CoreLimitsAndTheRuntime) {
    // 16385 bytes of compact JSON never reach the interpreter; 16384 do.
    Json draft = {{"type", "pop"}, {"pad", ""}};
    // The size with an empty pad is 23 bytes, so 16362 letters reach 16385 and 16361 reach 16384.
    // An x needs no escape, so each adds one byte.
    const std::size_t base = draft.dump().size();
    draft["pad"] = std::string(16385 - base, 'x');
    ASSERT_EQ(draft.dump().size(), 16385u);
    EXPECT_EQ(sentence(draft), "core: Email settings are too large");
    draft["pad"] = std::string(16384 - base, 'x');
    EXPECT_EQ(sentence(draft), "Choose a supported email account.");

    python_.remove();
    EXPECT_EQ(sentence(Json::object()), "core: The bundled email runtime is missing; repair this installation");

    // The exit status is not looked at; the output is.
    struct Case {
        std::string mode, answer;
    };
    for (const Case& c : std::vector<Case>{{"exit3", "from the stand-in"},
                                           {"big", "core: Invalid email connection result"},
                                           {"garbage", "core: Email connection test failed"},
                                           {"silent", "core: Email connection test failed"}}) {
        // Status 3 with a readable answer passes, while garbage and silence share one sentence and
        // the big output has its own.
        python_.use_stand_in(c.mode);
        EXPECT_EQ(sentence(Json::object()), c.answer) << c.mode;
    }

    ASSERT_TRUE(accounts::reset_verified_account());
    EXPECT_EQ(sentence(Json::object()), std::string("core: ") + std::string(accounts::kSignInRequired));
    auto missing = testing::call_command(table_, "personal_email_connection_test", Json::object());
    EXPECT_FALSE(missing.ok);
}

// The child whose argv is the interpreter's, once it is running.
std::optional<platform::ProcessEntry> wait_for_interpreter(const std::string& program) {
    return testing::poll_until(20s, [&]() -> std::optional<platform::ProcessEntry> {
        // A stand-in script shows its interpreter first and its own path second.
        for (auto& p : testing::own_children()) {
            const auto& argv = p.command_line;
            // The real command line has six entries, from the program to the script text. The
            // length test also makes reading argv[1] valid.
            if (argv.size() >= 6 && (argv[0] == program || argv[1] == program)) return p;
        }
        return std::nullopt;
    });
}

bool gone_soon(std::uint32_t pid) {
    // poll_until goes on while it gets nullopt, so "not gone yet" has to be an empty optional and
    // not false.
    return testing::poll_until(5s, [&] { return testing::process_gone(pid) ? std::optional<bool>(true) : std::nullopt; })
        .has_value();
}

TEST_F(EmailConnectionTest, SigningOutEndsARunningTestAtTheNextPoll) {
    // The silent IMAP server keeps the run from finishing by itself, which leaves time to inspect
    // the child and to sign out.
    testing::MailServers mail(servers_at(3, /*silent_imap=*/true));
    ASSERT_EQ(mail.error(), "");
    auto reply = std::async(std::launch::async, [&] { return run(imap_draft(mail.address(), 465)); });
    auto child = wait_for_interpreter(python_.program().string());
    // If the command has already answered, its text explains the failure better than a missing
    // child does. Waiting 0s only looks and does not block.
    if (!child && reply.wait_for(0s) == std::future_status::ready) FAIL() << reply.get().value;
    ASSERT_TRUE(child) << "the interpreter did not start";

    // The password travels on standard input only.
    const std::vector<std::string> expected_args = {python_.program().string(), "-I", "-X", "utf8", "-c",
                                                    std::string(connection_test_script())};
    EXPECT_EQ(child->command_line, expected_args);
    for (const auto& arg : child->command_line) EXPECT_EQ(arg.find("pass\"word"), std::string::npos);
    const auto environment = testing::process_environment(child->pid);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(environment.empty());
    for (const auto& entry : environment) EXPECT_EQ(entry.find("pass\"word"), std::string::npos) << entry;
    EXPECT_NE(std::find(environment.begin(), environment.end(), "DRAVIK_GMAIL_SMTP_HOST=" + mail.address()),
              environment.end());

    // The run must still be going here, or its end could not be put down to the sign-out.
    ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);
    const auto signed_out = std::chrono::steady_clock::now();
    ASSERT_TRUE(accounts::reset_verified_account());
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - signed_out;
    auto a = reply.get();
    EXPECT_FALSE(a.ok);
    // The time limit gives the same sentence, so the short wait below is what tells the sign-out
    // from the limit.
    EXPECT_EQ(a.value, kTimedOut);
    // One poll interval, and the kill, with room for a loaded machine.
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(gone_soon(child->pid));
}

TEST_F(EmailConnectionTest, AHangingInterpreterIsKilledWithItsGroup) {
    static_assert(kEmailScriptTimeLimit == std::chrono::seconds(45));
    EXPECT_EQ(email_script_time_limit(), std::chrono::milliseconds(45000));
    testing::ScopedEnv limit{{"QV_TEST_EMAIL_SCRIPT_LIMIT_MS", "1200"}};
    // The second answer differs from the first, so the variable is read at each call and not kept
    // from the start.
    EXPECT_EQ(email_script_time_limit(), std::chrono::milliseconds(1200));
    python_.use_stand_in("hang");
    // Taken before the launch, so the measured time cannot come out shorter than the limit itself.
    const auto started = std::chrono::steady_clock::now();
    auto reply = std::async(std::launch::async, [&] { return run(Json{{"type", "imap"}}); });
    auto child = wait_for_interpreter(python_.program().string());
    ASSERT_TRUE(child);
    // The stand-in's own child shares its process group.
    auto grandchild = testing::poll_until(5s, [&]() -> std::optional<std::uint32_t> {
        // The search has to succeed while the child lives, because an orphaned process gets a new
        // parent and could no longer be found this way.
        for (const auto& p : platform::process_snapshot())
            if (p.parent_pid == child->pid) return p.pid;
        return std::nullopt;
    });
    ASSERT_TRUE(grandchild);
    // 15 seconds is well under the normal 45, so this passes only if the shortened limit is in
    // force.
    ASSERT_EQ(reply.wait_for(15s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - started;
    auto a = reply.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, kTimedOut);
    EXPECT_GE(waited, 1200ms);
    EXPECT_TRUE(gone_soon(child->pid));
    // Killing the interpreter alone would leave this process running, so its end shows that the
    // whole group was reached.
    EXPECT_TRUE(gone_soon(*grandchild));
}

}  // namespace
}  // namespace qv::team_invitation_email
