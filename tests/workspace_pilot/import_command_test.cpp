// workspace_pilot_import through the router, with a verified account, the
// session's Secret Service, a scripted Team host and the recording fake
// backend: a first import, one repeated after success, the saved connections
// it answers with, replaces, ignores or stops at, the names rule, imports
// that failed after the enrolment or after the business was made and resume
// without a second one, two accounts' joins; then once against the bundle's
// own host and business operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "backend/runner.hpp"
#include "platform/credential_store.hpp"
#include "workspace_pilot/connection.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/join_support.hpp"
#include "workspace_pilot/local_host_support.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
// Declared by hand instead of through a header: the definition must keep this signature and
// namespace, or the bundle test at the end, which fills its own command table with it, no longer
// links.
void register_commands(router::CommandTable& t);
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One sentence stands for a bad workspace id, a bad business name and a bad device name alike, so
// a case that expects it does not show which of the three was refused.
const std::string kNamesRefused = "Provide a valid invitation, business name and device name";
const Json kNoBusinesses = {{"success", true}, {"data", Json::array()}};

// The helpers rebuild file names and credential names from the workspace and account instead of
// asking the command for them. If the command changes its naming, key(), progress(),
// import_session() and connection_file() have to follow. Otherwise checks for absence, such as
// expect_untouched(), would pass by looking in the wrong place.
class PilotImport : public testing::JoinCommandTest {
  protected:
    // The default device name carries blanks on purpose: the business name is trimmed before it is
    // saved, while the device name must reach the host exactly as passed.
    Answer import(const Json& invitation, const std::string& local = "Corner Shop",
                  const std::string& device = " Laptop ") {
        return call("workspace_pilot_import",
                    {{"invitation", invitation}, {"localName", local}, {"deviceName", device}});
    }
    Answer import() { return import(invitation()); }
    // The connection in the answer is compared as a whole with the file on disk, so the two cannot
    // drift apart in a single field. A failed ASSERT returns from this helper alone; the calling
    // test carries on with its next line.
    void expect_imported(const Answer& a, const std::string& business) {
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["businessId"], business);
        EXPECT_EQ(a.value["state"]["status"], "connected") << a.value;
        EXPECT_EQ(a.value["state"]["connection"], read_json(connection_file(business)));
    }
    // The account is part of the key, so two accounts joining the same workspace on one computer
    // get separate progress files and separate session entries.
    std::string key(const std::string& account = testing::kJoinAccount) const {
        return workspace_ + "-" + account;
    }
    fs::path progress(const std::string& account = testing::kJoinAccount) const {
        return pilots() / ("import-" + key(account) + ".pending.json");
    }
    std::string import_session(const std::string& account = testing::kJoinAccount) {
        return entry("workspace-import-session-" + key(account));
    }
    fs::path connection_file(const std::string& business) const {
        return pilots() / (business + ".json");
    }
    // The backend finds no business for the join, then creates `business`.
    void creates(const std::string& business) {
        // The order matters: the first backend run of an import lists the businesses and the
        // second creates one, and they take these replies in turn. The created record is named
        // "x", unlike the name asked for, so a saved "Corner Shop" must have come from the
        // import's arguments and not from this reply.
        next_replies(
            {kNoBusinesses, {{"success", true}, {"data", {{"id", business}, {"name", "x"}}}}});
    }
    std::vector<Json> backend_runs() {
        std::vector<Json> out;
        for (const auto& r : requests()) out.push_back(r.args);
        return out;
    }
    // Puts a connection file in place as if an earlier join had written it, without storing a
    // session for it. EXPECT is used because the function returns a value, and gtest's fatal
    // assertions work only in functions returning void.
    Connection saved(const std::string& business, const std::string& endpoint,
                     const std::string& owner, bool host = false) {
        Connection c = testing::test_connection(business, endpoint);
        c.workspace_id = workspace_;
        c.local_account_id = owner;
        c.is_host = host;
        EXPECT_TRUE(save_connection(business, c));
        return c;
    }
    // Nothing of an import is left on this computer or at the host.
    void expect_untouched() {
        // Looks at the default account's progress, its session entry and the enrolments.
        // Connection files are not covered, so a test that saves one has to check pilot_files()
        // itself.
        EXPECT_FALSE(fs::exists(progress()));
        EXPECT_EQ(import_session(), "<none>");
        EXPECT_TRUE(enrolments().empty());
    }
};

// Follows one join from end to end: a capability read, the enrolment, the business list, the
// creation, then the saved file and the session under its final name. The later tests interrupt or
// repeat this same sequence, so a changed step here usually means changes there too.
TEST_F(PilotImport, AFirstImportEnrolsCreatesTheBusinessAndSavesTheConnection) {
    const std::string business = own_business("imp");
    creates(business);
    const Answer a = import(invitation(), "  Corner Shop \t", " Laptop ");
    expect_imported(a, business);
    EXPECT_EQ(a.value["state"]["capabilities"], member_document());

    const auto sent = enrolments();
    // Has to be fatal, because sent[0] is read straight afterwards.
    ASSERT_EQ(sent.size(), 1u);
    const std::string token = sent[0]["sessionToken"];
    const std::string device = sent[0]["deviceId"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(device.size(), 43u);
    // Token and device id were taken from this same body, so comparing them proves nothing about
    // their values. The comparison is there for the other two fields and to make sure that nothing
    // besides these four is sent to the host.
    EXPECT_EQ(sent[0], (Json{{"code", "code-1"},
                             {"deviceId", device},
                             {"deviceName", " Laptop "},
                             {"sessionToken", token}}));
    const std::string caps = "GET /v1/workspaces/" + workspace_ + "/capabilities";
    // The exact order is checked: one capability read comes before the enrolment and three follow
    // it. A further round trip to the host, even a harmless one, makes this fail.
    EXPECT_EQ(testing::sent_requests(host_),
              (std::vector<std::string>{caps, "POST /v1/enroll", caps, caps, caps}));
    // This includes the read made before the enrolment. The token therefore has to exist before
    // the host has heard of it, which is what lets a resumed import find out that its session
    // already works.
    for (const auto& r : host_.requests()) {
        if (r["path"] != "/v1/enroll") {
            EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);
        }
    }

    const auto runs = backend_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], Json::array({"crm-businesses-list"}));
    ASSERT_EQ(runs[1].size(), 2u);
    EXPECT_EQ(runs[1][0], "crm-business-create");
    // The second argument is JSON text inside a JSON array, hence the separate parse. With the
    // fallback to an empty string, a missing directory fails the checks below instead of throwing.
    const Json made = Json::parse(runs[1][1].get<std::string>());
    const std::string marker = made.value("directory", "");
    // rfind with position 0 tests for a prefix. The full length of 52 is the nine characters of
    // "TeamJoin-" plus 43, the same length as the token and the device id.
    EXPECT_EQ(marker.rfind("TeamJoin-", 0), 0u);
    EXPECT_EQ(marker.size(), 52u);
    // Compact, keys in byte order.
    EXPECT_EQ(runs[1][1], Json({{"name", "Corner Shop"},
                                {"directory", marker},
                                {"description", "Shared Team workspace"}})
                              .dump());

    const Json c = read_json(connection_file(business));
    EXPECT_EQ(c["businessId"], business);
    EXPECT_EQ(c["name"], "Corner Shop");
    EXPECT_EQ(c["workspaceId"], workspace_);
    EXPECT_EQ(c["endpoint"], host_.endpoint());
    // The file holds the name of a credential entry; the token itself is looked up under that name
    // further down.
    EXPECT_EQ(c["credentialRef"], "workspace-pilot-session-" + business);
    EXPECT_EQ(c["userId"], "member-7");
    EXPECT_EQ(c["deviceId"], device);
    EXPECT_EQ(c["isHost"], false);
    EXPECT_EQ(c["localAccountId"], testing::kJoinAccount);
    // For a plain member the key is left out altogether; a null value would fail here.
    EXPECT_FALSE(c.contains("customerBinding"));
    // The session moved to the connection's own entry; the join is finished.
    EXPECT_EQ(entry("workspace-pilot-session-" + business), token);
    EXPECT_EQ(import_session(), "<none>");
    // The listing also proves that the progress file is gone, since it would lie in the same
    // folder.
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business + ".json"});
}

TEST_F(PilotImport, AnImportRepeatedAfterSuccessAnswersAtOnce) {
    const std::string business = own_business("again");
    creates(business);
    // The repeated import reads this list. It has to name the business, because a saved connection
    // whose business is not listed is refused with "Business is unavailable".
    businesses({{{"id", business}, {"name", "Corner Shop"}}});
    expect_imported(import(), business);
    const std::string file = testing::read_file(connection_file(business));
    // Both records are emptied so that the counts below cover the repeat alone: two capability
    // reads, one business list, no enrolment and no creation.
    host_.clear_requests();
    clear_log();

    expect_imported(import(), business);
    const std::string caps = "GET /v1/workspaces/" + workspace_ + "/capabilities";
    EXPECT_EQ(testing::sent_requests(host_), (std::vector<std::string>{caps, caps}));
    EXPECT_EQ(backend_runs(), std::vector<Json>{Json::array({"crm-businesses-list"})});
    EXPECT_EQ(testing::read_file(connection_file(business)), file);
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business + ".json"});
    EXPECT_EQ(import_session(), "<none>");
}

TEST_F(PilotImport, AHostedOrCustomerWorkspaceOrADeletedBusinessStopsBeforeAnyProgress) {
    const std::string business = own_business("stop");
    // The saved address differs from the one in the invitation, so the refusal rests on the
    // workspace being hosted here and not on a matching address.
    saved(business, "http://127.0.0.1:9", testing::kJoinAccount, true);
    businesses({{{"id", business}, {"name", "Corner Shop"}}});
    expect_refused(import(), "This computer already hosts that workspace");
    expect_untouched();

    // A working customer connection at the same address is not taken over.
    Connection customer = saved(business, host_.endpoint(), "");
    customer.customer_binding = Json{{"accountId", testing::kJoinAccount}};
    // saved() has already written this record without the binding; saving again under the same
    // business replaces it.
    ASSERT_TRUE(save_connection(business, customer));
    testing::store_secret("workspace-pilot-session-" + business, "customer-token");
    expect_refused(import(), "This customer connection requires a signed account invitation");
    expect_untouched();

    // Overwrites the customer record with an ordinary one of this account, which leaves the
    // missing business as the one reason to refuse.
    saved(business, host_.endpoint(), testing::kJoinAccount);
    businesses(Json::array());
    expect_refused(import(), "Business is unavailable");
    expect_untouched();
    // Holds for the three refusals together: they are decided from the saved files and the
    // business list, without a request to the host.
    EXPECT_TRUE(host_.requests().empty());
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business + ".json"});
}

// The business id is what survives a move. Address, name, device id and session are all taken from
// the new import, which enrols afresh because the saved session belongs to the old address.
TEST_F(PilotImport, TheWorkspaceAtAnotherAddressIsReplacedUnderItsBusiness) {
    const std::string business = own_business("moved");
    saved(business, "https://old.example.test", testing::kJoinAccount);
    businesses({{{"id", business}, {"name", "Old name"}}});
    expect_imported(import(invitation(), "New name"), business);
    const Json c = read_json(connection_file(business));
    EXPECT_EQ(c["endpoint"], host_.endpoint());
    EXPECT_EQ(c["name"], "New name");
    EXPECT_EQ(c["deviceId"], enrolments().at(0)["deviceId"]);
    EXPECT_EQ(entry("workspace-pilot-session-" + business), enrolments().at(0)["sessionToken"]);
    // No second business: the list is read, nothing is created.
    for (const auto& run : backend_runs()) EXPECT_EQ(run, Json::array({"crm-businesses-list"}));
}

TEST_F(PilotImport, AnotherOwnersConnectionIsIgnored) {
    const std::string theirs = own_business("theirs");
    const std::string mine = own_business("mine");
    // Workspace and address both match the invitation, so the owner is the sole reason to pass
    // this connection over. A new business is made, and the other account's file must keep its
    // exact text.
    saved(theirs, host_.endpoint(), testing::kOtherJoinAccount);
    const std::string their_file = testing::read_file(connection_file(theirs));
    creates(mine);
    expect_imported(import(), mine);
    EXPECT_EQ(testing::read_file(connection_file(theirs)), their_file);
    EXPECT_EQ(enrolments().size(), 1u);
}

TEST_F(PilotImport, NamesAndInvitationsRefusedBeforeAnythingIsTouched) {
    const std::string https =
        "Use HTTPS for another computer, or a loopback address for this computer";
    const std::string customer = "Customer invitations require signed account joining";
    // Sets or overwrites one member of a good invitation, so each case built with it differs from
    // a valid one in a single place. Passing nullptr stores a JSON null, which is a different case
    // from the erased member in no_workspace.
    const auto with = [&](const char* key, const Json& value) {
        Json copy = invitation();
        copy[key] = value;
        return copy;
    };
    Json no_workspace = invitation();
    no_workspace.erase("workspaceId");
    struct Case {
        Json invitation;
        std::string local, device, sentence;
    };
    // The length is counted before trimming: one blank plus 200 letters makes 201 bytes and is
    // refused, although the trimmed name would fit. The next test holds the accepted side of that
    // limit.
    const std::vector<Case> cases = {
        {invitation(), std::string(201, 'a'), "Laptop", kNamesRefused},
        {invitation(), " " + std::string(200, 'a'), "Laptop", kNamesRefused},
        {invitation(), "", "Laptop", kNamesRefused},
        {invitation(), " \t ", "Laptop", kNamesRefused},
        {invitation(), "Shop", "", kNamesRefused},
        {invitation(), "Shop", "  ", kNamesRefused},
        {with("workspaceId", "ws.8"), "Shop", "Laptop", kNamesRefused},
        {no_workspace, "Shop", "Laptop", "Invitation workspace missing"},
        {with("endpoint", "http://team.example.test"), "Shop", "Laptop", https},
        {with("endpoint", nullptr), "Shop", "Laptop", "Invitation host missing"},
        {with("version", 2), "Shop", "Laptop", customer},
        {with("kind", "customer-account"), "Shop", "Laptop", customer},
    };
    for (const auto& c : cases) {
        expect_refused(import(c.invitation, c.local, c.device), c.sentence);
        // Stricter than expect_untouched(): a refused import must not even create the folder that
        // would hold its progress.
        EXPECT_FALSE(fs::exists(pilots())) << c.invitation;
    }
    expect_untouched();
    EXPECT_TRUE(host_.requests().empty());
    EXPECT_TRUE(backend_runs().empty());
}

TEST_F(PilotImport, TwoHundredBytesAndBlanksAroundTheNamesAreAccepted) {
    const std::string business = own_business("limit");
    creates(business);
    // A float version 2 is no customer invitation.
    Json invitation = this->invitation();
    invitation["version"] = 2.0;
    // 198 letters and one blank on either side make exactly 200 bytes as passed, the longest input
    // accepted. What is saved and sent to the backend is the trimmed name of 198.
    const std::string name(198, 'n');
    expect_imported(import(invitation, " " + name + " ", "  Laptop\t"), business);
    EXPECT_EQ(read_json(connection_file(business))["name"], name);
    EXPECT_EQ(Json::parse(backend_runs().at(1).at(1).get<std::string>())["name"], name);
    EXPECT_EQ(enrolments().at(0)["deviceName"], "  Laptop\t");
}

TEST_F(PilotImport, AFailureAfterTheEnrolmentResumesWithoutASecondEnrolment) {
    const std::string business = own_business("late");
    // The unreadable reply goes to the business list, which is read after the enrolment, so the
    // import stops with the device already known to the host.
    next_replies({Json("not json")});
    expect_refused(import(), "Cannot read businesses");
    ASSERT_EQ(enrolments().size(), 1u);
    const Json pending = read_json(progress());
    // Until the join is finished, the session stays under the import's own entry. The second
    // attempt needs it together with the device id in the progress file in order to go on as the
    // same device.
    EXPECT_EQ(import_session(), enrolments()[0]["sessionToken"]);

    creates(business);
    expect_imported(import(), business);
    // The host's requests were not cleared in between, so a count of one covers both attempts.
    EXPECT_EQ(enrolments().size(), 1u);
    EXPECT_EQ(read_json(connection_file(business))["deviceId"], pending["deviceId"]);
    EXPECT_FALSE(fs::exists(progress()));
}

TEST_F(PilotImport, AFailureAfterTheBusinessWasMadeResumesWithoutASecondOne) {
    const std::string business = own_business("made");
    // The connection file cannot be written: a folder stands in its place.
    fs::create_directories(connection_file(business) / "in-the-way");
    // The folder standing in the way is not empty, so it cannot simply be replaced by a file. The
    // import gets as far as creating the business and fails at the save that follows.
    creates(business);
    expect_refused(import(), "Cannot save connection");
    // The marker has to outlive the failure, as it is the link between this join and the business
    // already made for it.
    const std::string marker = read_json(progress())["marker"];
    // The token was kept under the business's own entry first.
    EXPECT_EQ(entry("workspace-pilot-session-" + business), enrolments().at(0)["sessionToken"]);

    fs::remove_all(connection_file(business));
    // Shows the business as the backend would list it after the first attempt. Directory and
    // description must both match for the resumed import to recognise it; without them it would go
    // on to create a second one.
    businesses({{{"id", business},
                 {"name", "Corner Shop"},
                 {"directory", marker},
                 {"description", "Shared Team workspace"}}});
    clear_log();
    expect_imported(import(), business);
    EXPECT_EQ(backend_runs(), std::vector<Json>{Json::array({"crm-businesses-list"})});
    EXPECT_EQ(enrolments().size(), 1u);
    EXPECT_EQ(pilot_files(), std::vector<std::string>{business + ".json"});
}

// A refused enrolment still leaves the progress file and the session entry behind, one pair per
// account. Signing in as somebody else must not pick up the first account's device id or token.
TEST_F(PilotImport, TwoAccountsMakeTwoJoinKeysAndNoProgressHoldsTheCode) {
    host_.route("POST /v1/enroll",
                {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}});
    expect_refused(import(), "401: Invitation is invalid or expired");
    (void)accounts::reset_verified_account();
    testing::sign_in_team_account(testing::kOtherJoinAccount);
    expect_refused(import(), "401: Invitation is invalid or expired");

    EXPECT_EQ(pilot_files(),
              (std::vector<std::string>{progress(testing::kJoinAccount).filename(),
                                        progress(testing::kOtherJoinAccount).filename()}));
    const auto sent = enrolments();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0]["deviceId"], sent[1]["deviceId"]);
    // The enrolments were recorded in the order of the imports, so sent[i] belongs to the account
    // chosen here.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string account = i == 0 ? testing::kJoinAccount : testing::kOtherJoinAccount;
        const std::string text = testing::read_file(progress(account));
        // Searching for the bare word catches both a member called "code" and the invitation's
        // value "code-1".
        EXPECT_EQ(text.find("code"), std::string::npos) << text;
        const Json p = Json::parse(text);
        EXPECT_EQ(p["accountId"], account);
        EXPECT_EQ(p["deviceId"], sent[i]["deviceId"]);
        EXPECT_EQ(import_session(account), sent[i]["sessionToken"]);
    }
}

// Once with the bundle's own host and business operations: an invitation
// the host made is imported into a business the bundle creates, and the
// import repeated after success makes no second business.
TEST(BundleImport, AnInvitationOfTheBundlesHostBecomesOneBusiness) {
    // Locals are destroyed in reverse order, so the home comes first in order to outlive the
    // backend tree and the host that keeps its data inside it.
    testing::TempHome home;
    testing::BackendTree tree(testing::real_bundle_dir());
    testing::sign_in_team_account(testing::kJoinAccount);
    router::CommandTable table;
    register_commands(table);
    const std::string owner = new_random_token().value();
    auto host = testing::start_local_host(
        home.path() / "team-host", testing::local_host_request(new_random_token().value(), owner));
    ASSERT_FALSE(host.endpoint.empty());
    const Json ask = {{"kind", "member"}, {"role", "member"}};
    // The owner's token is the bearer here: the host makes the invitation at the owner's request,
    // and the import afterwards acts as the new member.
    auto made =
        host_http_request(host.endpoint, "/v1/workspaces/" + host.workspace + "/invitations",
                          "POST", owner, &ask, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    // Carries no version and no kind, so the import takes it for a plain member invitation.
    const Json invitation = {
        {"endpoint", host.endpoint}, {"workspaceId", host.workspace}, {"code", (*made)["code"]}};
    const Json args = {
        {"invitation", invitation}, {"localName", " Corner Shop "}, {"deviceName", "Laptop"}};

    auto first = testing::call_command(table, "workspace_pilot_import", args);
    ASSERT_TRUE(first.ok) << first.value;
    const std::string business = first.value["businessId"];
    // A destructor does the cleaning because an ASSERT further down returns from the test early,
    // and credential entries are not removed along with the temporary home.
    struct Entries {
        std::string business, import_session;
        ~Entries() {
            testing::remove_pilot_entries(business);
            (void)platform::credential_store()->remove("quorvel", import_session);
        }
    } entries{business, "workspace-import-session-" + host.workspace + "-" + testing::kJoinAccount};
    EXPECT_EQ(first.value["state"]["status"], "connected") << first.value;
    EXPECT_EQ(first.value["state"]["capabilities"]["role"], "member");
    // Same arguments, including the same code: the saved connection must answer, with the id of
    // the first import.
    auto again = testing::call_command(table, "workspace_pilot_import", args);
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["businessId"], business);

    auto list = backend::run_node_api({"crm-businesses-list"});
    ASSERT_TRUE(list) << list.error();
    int shared = 0;
    const Json parsed = Json::parse(*list);
    for (const auto& entry : parsed["data"]) {
        // The real backend may list businesses of its own, so the joined one is picked out by its
        // description. The fallback value keeps an entry without a description from throwing.
        if (entry.value("description", "") != "Shared Team workspace") continue;
        ++shared;
        EXPECT_EQ(entry["id"], business);
        EXPECT_EQ(entry["name"], "Corner Shop");
        EXPECT_EQ(entry.value("directory", "").rfind("TeamJoin-", 0), 0u);
    }
    EXPECT_EQ(shared, 1);
    // Spelled out in full because this is a plain TEST without the fixture's progress() helper.
    EXPECT_FALSE(
        fs::exists(home.data_dir() / "workspace-pilots" /
                   ("import-" + host.workspace + "-" + testing::kJoinAccount + ".pending.json")));
    (void)accounts::reset_verified_account();
}

}  // namespace
}  // namespace qv::workspace_pilot
