// workspace_send_invitation through the router, against the fake Team host's
// invitation e-mail records and the loopback mail servers on their real
// ports, with a verified account and the session's Secret Service: the mail
// as the server got it, the receipt, the replay, the reply checks and every
// refusal that comes before a mail.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/process_info.hpp"
#include "team_invitation_email/email_script.hpp"
#include "team_invitation_email/email_support.hpp"
#include "team_invitation_email/invitation_mail.hpp"
#include "team_invitation_email/smtp_attempt.hpp"
#include "tools/support/fake_reply.hpp"
#include "tools/support/team_account.hpp"
#include "tools/support/team_connection.hpp"
#include "util/base64.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/host_request.hpp"

namespace qv::team_invitation_email {
void register_commands(router::CommandTable& t);
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCommand = "workspace_send_invitation";
constexpr const char* kSender = "sender@example.com";
constexpr const char* kInvitePassword = "pass\"word \\ h61";
constexpr const char* kOrigin = "https://join.example.com";
constexpr const char* kCaps = "GET /v1/workspaces/ws_1/capabilities";
constexpr const char* kList = "/v1/workspaces/ws_1/invitation-emails";
constexpr const char* kChanged = "Workspace or invitation changed; reopen this operation";
constexpr const char* kDifferent = "Server returned a different invitation; no email was sent";
constexpr const char* kOwnerOnly = "Owner access and an updated Team server are required";

Json capabilities(const char* role = "owner", Json email_invitations = true) {
    return {{"version", 1},           {"workspaceId", "ws_1"},
            {"userId", "user-1"},     {"enrollment", true},
            {"areas", {"tasks"}},     {"role", role},
            {"deviceRenewal", false}, {"emailInvitations", std::move(email_invitations)}};
}

// The mail as the server received it: headers unfolded, in order, and the
// body decoded.
struct ReceivedMail {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
};

ReceivedMail parse_mail(const std::string& data) {
    ReceivedMail mail;
    const auto split = data.find("\r\n\r\n");
    if (split == std::string::npos) return mail;
    std::string head = data.substr(0, split);
    for (std::size_t at; (at = head.find("\r\n ")) != std::string::npos;) head.erase(at, 2);
    std::size_t start = 0;
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            mail.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        start = end + 2;
    }
    std::string body;
    for (char ch : data.substr(split + 4))
        if (ch != '\r' && ch != '\n') body += ch;
    mail.text =
        util::base64_decode(body, util::Base64Alphabet::Standard, util::Base64Padding::Required)
            .value_or("<not base64>");
    return mail;
}

std::string header(const ReceivedMail& mail, const std::string& name) {
    for (const auto& [n, v] : mail.headers)
        if (n == name) return v;
    return "<none>";
}

// The body the Part's four paragraphs make, with the line feed the mail
// format ends a text with.
std::string expected_text(const std::string& workspace, const std::string& role,
                          const std::string& link) {
    return "You have been invited to " + workspace + " as a " + role +
           ".\n\nAccept your invitation: " + link +
           "\n\nThe page includes instructions for an existing installation and for installing "
           "Quorvel. This "
           "one-use invitation gives access to the owner's Team server. Do not forward this "
           "link.\n\nThe "
           "invitation expires in seven days. Ask the owner for a replacement if it expires. If "
           "you did not "
           "expect this invitation, ignore it.\n";
}

std::vector<Json> events(const testing::MailServers& mail, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : mail.log())
        if (e["event"] == kind) out.push_back(e);
    return out;
}

std::vector<std::string> commands(const testing::MailServers& mail) {
    std::vector<std::string> out;
    for (const auto& e : events(mail, "command")) out.push_back(e["command"]);
    return out;
}

class SendInvitation : public testing::FakeReplyTest {
  protected:
    SendInvitation() : FakeReplyTest(register_commands) {}

    void SetUp() override {
        FakeReplyTest::SetUp();
        testing::sign_in_team_account("acct-1");
        business_ = testing::unique_business_id("h61-invite");
        c_ = testing::test_connection(business_, host_.endpoint());
        ASSERT_TRUE(workspace_pilot::save_connection(business_, c_));
        testing::store_secret(c_.credential_ref, "tok-1");
        host_routes();
        reply_with(
            Json{{"success", true},
                 {"data",
                  Json::array({{{"id", sender_id_}, {"type", "imap"}, {"label", "Work"}}}).dump()}}
                .dump());
        creds_.set("IMAP_EMAIL_" + sender_id_, kSender);
        creds_.set("IMAP_PASSWORD_" + sender_id_, kInvitePassword);
        smtp_at("127.60.0.250", 465);
    }
    void TearDown() override {
        testing::remove_pilot_entries(business_);
        (void)accounts::reset_verified_account();
    }

    // Capabilities, and the host's invitation e-mail records under `config`.
    void host_routes(const Json& config = Json::object(), const Json& caps = capabilities()) {
        Json records = config;
        records["endpoint"] = host_.endpoint();
        const Json route = {{"invitationEmails", records}};
        host_.set_routes({{kCaps, {{"json", caps}}},
                          {std::string("POST ") + kList, route},
                          {std::string("POST ") + kList + "/*", route},
                          {std::string("GET ") + kList, route},
                          {std::string("PATCH ") + kList + "/*", route}});
    }
    void smtp_at(const std::string& host, int port) {
        creds_.set("SMTP_HOST_" + sender_id_, host);
        creds_.set("SMTP_PORT_" + sender_id_, std::to_string(port));
    }
    testing::MailServers::Options servers_at(int octet) const {
        testing::MailServers::Options o;
        o.octet = octet;
        o.users = {{kSender, kInvitePassword}};
        return o;
    }

    Json args(const std::string& request_id = "req-1") const {
        return {
            {"businessId", business_},
            {"workspaceId", "ws_1"},
            {"expectedEndpoint", host_.endpoint() + "/"},
            {"senderId", sender_id_},
            {"body", {{"email", "  Ann.Lee@Example.COM \t"}, {"role", "member"}, {"note", "hi"}}},
            {"requestId", request_id}};
    }
    testing::CommandReply send(const Json& a) { return call(kCommand, a); }
    std::string outcome(const Json& a) {
        auto r = send(a);
        return r.ok ? "ok" : r.value.get<std::string>();
    }
    std::vector<std::string> sent() const { return testing::sent_requests(host_); }
    Json invitation(int n) const {
        return {{"code", "code-" + std::to_string(n)},
                {"endpoint", host_.endpoint()},
                {"invitationId", "inv_" + std::to_string(n)},
                {"kind", "server-account"},
                {"version", 3},
                {"workspaceId", "ws_1"}};
    }

    testing::FakeTeamHost host_;
    testing::PrivatePython python_;
    testing::SkillCredentials creds_;
    testing::ScopedEnv origin_{{"DRAVIK_JOIN_PAGE_ORIGIN", std::string(kOrigin)}};
    std::string sender_id_ = "h61_" + std::to_string(platform::current_pid());
    std::string business_;
    workspace_pilot::Connection c_;
};

TEST_F(SendInvitation, TheMailTheServerGotAndTheReceipt) {
    testing::MailServers mail(servers_at(8));
    ASSERT_EQ(mail.error(), "");
    struct Case {
        int port;
        Json role;  // null: the request has none
        std::string word;
    };
    const std::vector<Case> cases = {{465, "owner", "owner"}, {587, nullptr, "member"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        ++n;
        smtp_at(mail.address(), c.port);
        host_.clear_requests();
        Json a = args("req-" + std::to_string(c.port));
        if (c.role.is_null())
            a["body"].erase("role");
        else
            a["body"]["role"] = c.role;
        auto r = send(a);
        ASSERT_TRUE(r.ok) << r.value;
        // The receipt's reply is the result.
        EXPECT_EQ(r.value, (Json{{"invitationId", "inv_" + std::to_string(n)},
                                 {"requestId", a["requestId"]},
                                 {"workspaceId", "ws_1"},
                                 {"to", "ann.lee@example.com"},
                                 {"replaces", nullptr},
                                 {"state", "sent"}}));
        const std::string patch = std::string("PATCH ") + kList + "/inv_" + std::to_string(n);
        ASSERT_EQ(sent(),
                  (std::vector<std::string>{kCaps, std::string("POST ") + kList, kCaps, patch}));
        const auto requests = host_.requests();
        for (const auto& q : requests) EXPECT_EQ(q["headers"]["authorization"], "Bearer tok-1");
        EXPECT_EQ(requests[1]["headers"]["idempotency-key"], a["requestId"]);
        EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>()), a["body"]);
        EXPECT_FALSE(requests[3]["headers"].contains("idempotency-key"));
        EXPECT_EQ(requests[3]["body"],
                  R"({"requestId":")" + a["requestId"].get<std::string>() + R"(","state":"sent"})");
    }

    const auto data = events(mail, "data");
    ASSERT_EQ(data.size(), 2u);
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(cases[i].port);
        EXPECT_EQ(data[i]["server"], "smtp" + std::to_string(cases[i].port));
        const ReceivedMail m = parse_mail(data[i]["data"]);
        EXPECT_EQ(header(m, "From"), kSender);
        EXPECT_EQ(header(m, "To"), "ann.lee@example.com");
        EXPECT_EQ(header(m, "Subject"), "Invitation to join Shop on Quorvel");
        // No header of ours beyond these three; the rest says how the text is encoded.
        std::vector<std::string> names;
        for (const auto& h : m.headers) names.push_back(h.first);
        EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Content-Type",
                                                   "Content-Transfer-Encoding", "MIME-Version"}));
        const std::string link =
            std::string(kOrigin) + "/join-team.html#" +
            util::base64_encode(invitation(int(i) + 1).dump(), util::Base64Alphabet::UrlSafe,
                                /*pad=*/false);
        EXPECT_EQ(link.find('='), std::string::npos);
        EXPECT_EQ(m.text, expected_text("Shop", cases[i].word, link));
    }
    for (const auto& e : events(mail, "login")) {
        EXPECT_EQ(e["user"], kSender);
        EXPECT_EQ(e["accepted"], true);
        EXPECT_EQ(e["tls"], true);
    }
    for (const auto& e : events(mail, "mail")) EXPECT_EQ(e["from"], kSender);
    const auto rcpt = events(mail, "rcpt");
    ASSERT_EQ(rcpt.size(), 2u);
    for (const auto& e : rcpt) EXPECT_EQ(e["to"], "ann.lee@example.com");
    // Implicit TLS, then STARTTLS between two EHLOs; never a QUIT.
    EXPECT_EQ(commands(mail), (std::vector<std::string>{
                                  "EHLO", "AUTH", "MAIL", "RCPT", "DATA",  // 465
                                  "EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA"}));
}

TEST_F(SendInvitation, EveryDoubtfulOutcomeIsReportedUncertain) {
    testing::MailServers refusing([&] {
        auto o = servers_at(9);
        o.refuse_recipients = {"ann.lee@example.com"};
        return o;
    }());
    ASSERT_EQ(refusing.error(), "");
    testing::MailServers stalling([&] {
        auto o = servers_at(10);
        o.stall_data = true;
        return o;
    }());
    ASSERT_EQ(stalling.error(), "");
    testing::ScopedEnv limit{{"QV_TEST_EMAIL_SCRIPT_LIMIT_MS", "3000"}};

    struct Case {
        std::string name, host, stand_in;
    };
    const std::vector<Case> cases = {
        {"no listener", "127.60.0.250", ""},
        {"exit 2", refusing.address(), "exit2"},
        {"recipient refused", refusing.address(), ""},
        {"accepted, then killed", stalling.address(), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        smtp_at(c.host, 587);
        if (c.stand_in.empty())
            python_.use_build_python();
        else
            python_.use_stand_in(c.stand_in);
        host_.clear_requests();
        const std::string id = "req-u" + std::to_string(n);
        auto r = send(args(id));
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value["state"], "uncertain");
        EXPECT_EQ(r.value["invitationId"], "inv_" + std::to_string(n));
        ASSERT_EQ(host_.requests().size(), 4u);
        EXPECT_EQ(host_.requests()[3]["body"],
                  R"({"requestId":")" + id + R"(","state":"uncertain"})");
    }
    // The refusing server saw one recipient and no message; the stalling one
    // took the message in whole.
    EXPECT_EQ(events(refusing, "data").size(), 0u);
    ASSERT_EQ(events(refusing, "rcpt").size(), 1u);
    EXPECT_EQ(events(refusing, "rcpt")[0]["accepted"], false);
    ASSERT_EQ(events(stalling, "data").size(), 1u);
    EXPECT_EQ(parse_mail(events(stalling, "data")[0]["data"]).text.substr(0, 30),
              "You have been invited to Shop ");
    for (const auto* m : {&refusing, &stalling}) {
        const auto seen = commands(*m);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "QUIT"), 0);
    }
}

TEST_F(SendInvitation, AReplayedRequestAnswersTheListAndMailsNothing) {
    testing::MailServers mail(servers_at(11));
    ASSERT_EQ(mail.error(), "");
    smtp_at(mail.address(), 465);
    ASSERT_EQ(outcome(args("req-r")), "ok");
    const auto logged = mail.log().size();

    host_.clear_requests();
    auto r = send(args("req-r"));
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value["invitationEmails"].size(), 1u);
    EXPECT_EQ(r.value["invitationEmails"][0]["state"], "sent");
    EXPECT_EQ(r.value["invitationEmails"][0]["requestId"], "req-r");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, std::string("POST ") + kList,
                                                std::string("GET ") + kList}));
    const auto list = host_.requests()[2];
    EXPECT_EQ(list["headers"]["authorization"], "Bearer tok-1");
    EXPECT_FALSE(list["headers"].contains("idempotency-key"));
    EXPECT_EQ(list["body"], "");
    EXPECT_EQ(mail.log().size(), logged);

    // A replacement goes to the earlier invitation's own path.
    host_.clear_requests();
    Json a = args("req-r2");
    a["replaceId"] = "inv_1";
    r = send(a);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["replaces"], "inv_1");
    EXPECT_EQ(sent()[1], std::string("POST ") + kList + "/inv_1");
    EXPECT_EQ(events(mail, "data").size(), 2u);
}

TEST_F(SendInvitation, AReplyThatDiffersSendsNoMail) {
    testing::MailServers mail(servers_at(12));
    ASSERT_EQ(mail.error(), "");
    smtp_at(mail.address(), 465);
    const Json good = {{"replayed", false},
                       {"to", "ann.lee@example.com"},
                       {"role", "member"},
                       {"workspaceName", "Shop"},
                       {"invitation",
                        {{"version", 3},
                         {"kind", "server-account"},
                         {"workspaceId", "ws_1"},
                         {"endpoint", host_.endpoint()},
                         {"invitationId", "inv_9"}}}};
    auto with = [&](const std::string& pointer, Json value) {
        Json reply = good;
        reply[Json::json_pointer(pointer)] = std::move(value);
        return reply.dump();
    };
    auto without = [&](const std::string& pointer) {
        Json reply = good;
        const auto p = Json::json_pointer(pointer);
        reply[p.parent_pointer()].erase(p.back());
        return reply.dump();
    };
    const std::string bad_address = workspace_pilot::validate_host_address("ftp://host").error();
    const std::string empty_address = workspace_pilot::validate_host_address("").error();
    struct Case {
        std::string name, reply;
        Json body;  // null: the usual request
        std::string answer;
    };
    Json no_role = args()["body"];
    no_role.erase("role");
    const std::string long_email = std::string(243, 'a') + "@example.com";  // 255 bytes
    const std::vector<Case> cases = {
        {"another to", with("/to", "bob@example.com"), nullptr, kDifferent},
        {"to not normalised", with("/to", "Ann.Lee@Example.COM"), nullptr, kDifferent},
        {"to missing", without("/to"), nullptr, kDifferent},
        {"role only in the request", without("/role"), nullptr, kDifferent},
        {"role only in the reply", good.dump(), no_role, kDifferent},
        {"role of another type", with("/role", Json::array({"member"})), nullptr, kDifferent},
        {"version 3.0", with("/invitation/version", 3.0), nullptr, kDifferent},
        {"version text", with("/invitation/version", "3"), nullptr, kDifferent},
        {"version -3", with("/invitation/version", -3), nullptr, kDifferent},
        {"version missing", without("/invitation/version"), nullptr, kDifferent},
        {"no invitation", without("/invitation"), nullptr, kDifferent},
        {"kind", with("/invitation/kind", "customer-account"), nullptr, kDifferent},
        {"another workspace", with("/invitation/workspaceId", "ws_2"), nullptr, kDifferent},
        {"another endpoint", with("/invitation/endpoint", "http://127.0.0.1:1"), nullptr,
         kDifferent},
        {"endpoint outside the rule", with("/invitation/endpoint", "ftp://host"), nullptr,
         bad_address},
        {"endpoint missing", without("/invitation/endpoint"), nullptr, empty_address},
        {"recipient of 255 bytes", with("/to", long_email),
         Json{{"email", long_email}, {"role", "member"}}, kDifferent},
        {"recipient with a control character", with("/to", "ann\x7f@example.com"),
         Json{{"email", "Ann\x7f@example.com"}, {"role", "member"}}, kDifferent},
        {"unsafe invitation id", with("/invitation/invitationId", "inv/9"), nullptr,
         "Invalid invitation receipt"},
        {"invitation id missing", without("/invitation/invitationId"), nullptr,
         "Invalid invitation receipt"},
        {"no email", good.dump(), Json{{"role", "member"}}, "Recipient missing"},
        {"email of another type", good.dump(), Json{{"email", 5}, {"role", "member"}},
         "Recipient missing"},
        {"body not an object", good.dump(), Json::array({"ann.lee@example.com"}),
         "Recipient missing"},
    };
    for (const auto& c : cases) {
        host_.route(std::string("POST ") + kList, {{"body", c.reply}});
        host_.clear_requests();
        Json a = args();
        if (!c.body.is_null()) a["body"] = c.body;
        EXPECT_EQ(outcome(a), c.answer) << c.name;
        EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, std::string("POST ") + kList}))
            << c.name;
    }
    EXPECT_EQ(mail.log().size(), 0u);

    // Whatever the host adds to the invitation rides along in the link; an
    // endpoint with a trailing slash is the same host.
    host_.route(std::string("PATCH ") + kList + "/inv_9", {{"json", {{"receipt", "kept"}}}});
    Json extra = good;
    extra["invitation"]["endpoint"] = host_.endpoint() + "/";
    extra["invitation"]["extra"] = {{"z", 1}};
    extra.erase("role");
    host_.route(std::string("POST ") + kList, {{"body", extra.dump()}});
    Json a = args("req-9");
    a["body"] = no_role;
    auto r = send(a);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (Json{{"receipt", "kept"}}));
    const auto data = events(mail, "data");
    ASSERT_EQ(data.size(), 1u);
    const std::string text = parse_mail(data[0]["data"]).text;
    const auto hash = text.find('#');
    const auto end = text.find('\n', hash);
    ASSERT_NE(hash, std::string::npos);
    auto carried =
        util::base64_decode(text.substr(hash + 1, end - hash - 1), util::Base64Alphabet::UrlSafe,
                            util::Base64Padding::Forbidden);
    ASSERT_TRUE(carried);
    EXPECT_EQ(Json::parse(*carried), extra["invitation"]);
}

TEST_F(SendInvitation, RefusalsBeforeTheHostIsAsked) {
    struct Case {
        std::string name;
        Json change;  // merged into the arguments
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"replaceId with a slash", {{"replaceId", "inv/1"}}, kChanged},
        {"replaceId empty", {{"replaceId", ""}}, kChanged},
        {"requestId with a space", {{"requestId", "req 1"}}, kChanged},
        {"requestId of 101 bytes", {{"requestId", std::string(101, 'r')}}, kChanged},
        {"workspace in another case", {{"workspaceId", "WS_1"}}, kChanged},
        {"another endpoint", {{"expectedEndpoint", "http://127.0.0.1:1"}}, kChanged},
        {"endpoint outside the rule",
         {{"expectedEndpoint", "http://example.com"}},
         std::string(workspace_pilot::kUseHttps)},
        {"no saved connection",
         {{"businessId", testing::unique_business_id("h61-none")}},
         "Connect this business first"},
    };
    for (const auto& c : cases) {
        Json a = args();
        a.update(c.change);
        EXPECT_EQ(outcome(a), c.answer) << c.name;
    }
    Json a = args();
    a.erase("body");
    EXPECT_EQ(outcome(a), testing::missing(kCommand, "body"));
    a = args();
    a["replaceId"] = 7;
    EXPECT_FALSE(send(a).ok);

    // The join page's origin: none, plain http, or more than an origin.
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>(), std::optional<std::string>("http://join.example.com"),
          std::optional<std::string>("https://join.example.com/join")}) {
        origin_.set("DRAVIK_JOIN_PAGE_ORIGIN", origin);
        EXPECT_EQ(outcome(args()), kJoinPageOriginUnset) << origin.value_or("unset");
    }
    EXPECT_EQ(sent(), std::vector<std::string>{});
    origin_.set("DRAVIK_JOIN_PAGE_ORIGIN", "https://JOIN.example.com:8443/");
    EXPECT_EQ(join_page_origin().value_or("?"), "https://join.example.com:8443");
}

TEST_F(SendInvitation, OwnerCapabilityAndRuntimeBeforeThePost) {
    struct Case {
        std::string name;
        Json caps;
    };
    const std::vector<Case> cases = {
        {"member", capabilities("member")},
        {"no e-mail invitations", capabilities("owner", false)},
        {"e-mail invitations as text", capabilities("owner", "true")},
        {"e-mail invitations missing",
         [] {
             Json c = capabilities();
             c.erase("emailInvitations");
             return c;
         }()},
    };
    for (const auto& c : cases) {
        host_routes(Json::object(), c.caps);
        host_.clear_requests();
        EXPECT_EQ(outcome(args()), kOwnerOnly) << c.name;
        EXPECT_EQ(sent(), std::vector<std::string>{kCaps}) << c.name;
    }

    host_routes();
    host_.clear_requests();
    python_.remove();
    EXPECT_EQ(outcome(args()), "The bundled email runtime is missing; repair this installation");
    EXPECT_EQ(sent(), std::vector<std::string>{kCaps});

    // Rights lost between the POST and the mail: nothing is sent, no receipt.
    python_.use_stand_in("exit2");
    host_.set_routes(
        {{kCaps,
          {{"sequence",
            Json::array({{{"json", capabilities()}}, {{"json", capabilities("viewer")}}})}}},
         {std::string("POST ") + kList, {{"invitationEmails", {{"endpoint", host_.endpoint()}}}}}});
    host_.clear_requests();
    EXPECT_EQ(outcome(args()), kOwnerOnly);
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, std::string("POST ") + kList, kCaps}));
}

TEST_F(SendInvitation, ALongWorkspaceNameWithLineBreaks) {
    testing::MailServers mail(servers_at(13));
    ASSERT_EQ(mail.error(), "");
    smtp_at(mail.address(), 587);
    std::string name;
    for (int i = 0; name.size() < 150; ++i) {
        if (i > 0) name += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? " " : "\n";
        name += "word" + std::to_string(i);
    }
    name.resize(150);
    host_routes({{"workspaceName", name}});
    ASSERT_EQ(outcome(args()), "ok");

    std::string shown;
    for (char ch : name)
        if (ch != '\r' && ch != '\n') shown += ch;
    shown = shown.substr(0, 100);
    const auto data = events(mail, "data");
    ASSERT_EQ(data.size(), 1u);
    const ReceivedMail m = parse_mail(data[0]["data"]);
    EXPECT_EQ(header(m, "Subject"), "Invitation to join " + shown + " on Quorvel");
    EXPECT_EQ(m.text.substr(0, m.text.find(" as a ")), "You have been invited to " + shown);
}

TEST_F(SendInvitation, AConnectionSavedAnewDuringTheAttemptWritesNoReceipt) {
    testing::MailServers mail([&] {
        auto o = servers_at(14);
        o.stall_data = true;
        return o;
    }());
    ASSERT_EQ(mail.error(), "");
    smtp_at(mail.address(), 465);
    testing::ScopedEnv limit{{"QV_TEST_EMAIL_SCRIPT_LIMIT_MS", "4000"}};
    auto reply = std::async(std::launch::async, [&] { return send(args()); });

    // The interpreter as /proc shows it while the server holds the message:
    // the account and the mail went on its standard input only.
    auto child = testing::poll_until(20s, [&]() -> std::optional<platform::ProcessEntry> {
        if (events(mail, "data").empty()) return std::nullopt;
        for (auto& p : testing::own_children())
            if (!p.command_line.empty() && p.command_line[0] == python_.program().string())
                return p;
        return std::nullopt;
    });
    ASSERT_TRUE(child) << "the message never reached the server";
    EXPECT_EQ(child->command_line,
              (std::vector<std::string>{python_.program().string(), "-I", "-X", "utf8", "-c",
                                        std::string(smtp_attempt_script())}));
    const auto environment = testing::process_environment(child->pid);
    ASSERT_FALSE(environment.empty());
    for (const auto& entry : environment)
        EXPECT_EQ(entry.find("pass\"word"), std::string::npos) << entry;

    workspace_pilot::Connection changed = c_;
    changed.name = "Shop renamed";
    ASSERT_TRUE(workspace_pilot::save_connection(business_, changed));
    auto r = reply.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Business connection changed; reopen this operation");
    EXPECT_EQ(sent(), (std::vector<std::string>{kCaps, std::string("POST ") + kList, kCaps}));
}

TEST_F(SendInvitation, TheAttemptItself) {
    static_assert(kMaxSmtpInputBytes == 32768);
    EXPECT_EQ(email_script_time_limit(), std::chrono::milliseconds(45000));
    const std::string python = python_.program().string();
    Json input = {{"pad", ""}};
    const std::size_t base = input.dump().size();

    // At most 32768 bytes reach the interpreter; exit status 0 alone is "sent".
    python_.use_stand_in("accept");
    input["pad"] = std::string(32768 - base, 'x');
    EXPECT_EQ(run_smtp_attempt(python, input).value_or(false), true);
    input["pad"] = std::string(32769 - base, 'x');
    EXPECT_EQ(run_smtp_attempt(python, input).value_or(true), false);
    python_.use_stand_in("exit3");
    EXPECT_EQ(run_smtp_attempt(python, Json::object()).value_or(true), false);
    python_.remove();
    EXPECT_EQ(run_smtp_attempt(python, Json::object()).error(), kCannotStartEmailRuntime);

    // The script's own input rules end in status 2 before any connection.
    python_.use_build_python();
    const Json good = {{"address", kSender}, {"password", "pw"},      {"host", "127.60.0.250"},
                       {"port", 465},        {"to", "a@example.com"}, {"subject", "s"},
                       {"text", "t"}};
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"port", 25}, {"port", "465"}, {"port", true}, {"to", nullptr}, {"text", 1}}) {
        Json bad = good;
        bad[key] = value;
        EXPECT_EQ(run_smtp_attempt(python, bad).value_or(true), false) << key << " " << value;
    }
    EXPECT_EQ(run_smtp_attempt(python, Json::array()).value_or(true), false);
}

TEST(InvitationMail, TheWorkspaceNameAsTheMailShowsIt) {
    auto repeat = [](const std::string& piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    const Json c1 = "a\u0085b";  // a C1 control character
    struct Case {
        Json name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {nullptr, "Team workspace"},
        {7, "Team workspace"},
        {"Caf\u00e9\tBar\x7f", "Caf\u00e9Bar"},
        {c1, "ab"},
        {"", ""},
        // Characters, not bytes: 101 two-byte letters keep 100 of them.
        {repeat("\u00e9", 101), repeat("\u00e9", 100)},
    };
    for (const auto& c : cases) {
        const Json* name = c.name.is_null() ? nullptr : &c.name;
        EXPECT_EQ(mail_workspace_name(name), c.shown) << c.name;
    }
    const auto mail =
        compose_invitation_mail({{"workspaceName", "Shop"}, {"invitation", {{"a", "<<?\?>>"}}}},
                                {{"role", "owner"}}, "https://o.example");
    EXPECT_EQ(mail.subject, "Invitation to join Shop on Quorvel");
    // {"a":"<<??>>"} in the URL-safe alphabet, unpadded: both alphabet changes show.
    EXPECT_EQ(mail.text.substr(0, mail.text.find("\n\nThe page")),
              "You have been invited to Shop as a owner.\n\nAccept your invitation: "
              "https://o.example/join-team.html#eyJhIjoiPDw_Pz4-In0");
}

}  // namespace
}  // namespace qv::team_invitation_email
