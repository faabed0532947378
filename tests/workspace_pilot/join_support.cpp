/*
 * Sets up the state behind the join and import command tests and reads back what the commands did.
 * SetUp draws a workspace id that the routes, the invitation and the credential names all share,
 * then signs in an account and scripts the fake host. Test bodies queue backend replies, run
 * commands and look at the host's requests, the stored secrets and the pilot files. Credential
 * names gather in entries_, and TearDown removes exactly those from the store.
 */
#include "workspace_pilot/join_support.hpp"

#include <algorithm>

#include "accounts/verified_account.hpp"
#include "platform/credential_store.hpp"
#include "workspace_pilot/pilot_locks.hpp"
#include "workspace_pilot/pilot_support.hpp"
#include "workspace_pilot/session_support.hpp"

namespace qv::workspace_pilot {
void register_commands(router::CommandTable& t);
}

namespace qv::testing {

namespace fs = std::filesystem;

JoinCommandTest::JoinCommandTest() : FakeReplyTest(workspace_pilot::register_commands) {}

void JoinCommandTest::SetUp() {
    FakeReplyTest::SetUp();
    // Entry names carry the workspace id: unique, as suites run side by side.
    workspace_ = unique_business_id("ws");
    for (const auto& account : {kJoinAccount, kOtherJoinAccount})
        entries_.push_back("workspace-import-session-" + workspace_ + "-" + account);
    sign_in_team_account(kJoinAccount);
    enrolling_host();
}

void JoinCommandTest::TearDown() {
    // Not every test queues replies; remove() just returns false when the file is absent.
    std::filesystem::remove(fake_reply_dir() / "reply.txt.queue");
    for (const auto& name : entries_) (void)platform::credential_store()->remove("quorvel", name);
    workspace_pilot::pilot_setup_lock().clear_poison_for_tests();
    (void)accounts::reset_verified_account();
}

nlohmann::json JoinCommandTest::member_document(const std::string& user) const {
    return {{"version", 1},          {"workspaceId", workspace_}, {"userId", user},
            {"enrollment", true},    {"areas", {"tasks"}},        {"role", "member"},
            {"deviceRenewal", false}};
}

void JoinCommandTest::enrolling_host(const Json& enrolment) {
    Json enrol = {{"enrols", true},
                  {"json", {{"workspaceId", workspace_}, {"userId", "member-7"}}}};
    // merge_patch merges nested objects and deletes members given as null: {"json": {"userId":
    // null}} drops the user but keeps workspaceId.
    enrol.merge_patch(enrolment);
    host_.set_routes({{"GET /v1/workspaces/" + workspace_ + "/capabilities",
                       {{"status", 401},
                        {"json", {{"error", "Device is not enrolled"}}},
                        {"whenEnrolled", {{"json", member_document()}}}}},
                      {"POST /v1/enroll", enrol}});
}

nlohmann::json JoinCommandTest::invitation() const {
    return {{"version", 3},
            {"kind", "server-account"},
            {"invitationId", "inv-1"},
            {"endpoint", host_.endpoint()},
            {"workspaceId", workspace_},
            {"code", "code-1"}};
}

std::vector<nlohmann::json> JoinCommandTest::enrolments() const {
    std::vector<Json> out;
    for (const auto& r : host_.requests())
        if (r["method"] == "POST" && r["path"] == "/v1/enroll")
            out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
}

void JoinCommandTest::businesses(const Json& entries) {
    reply_with(Json{{"success", true}, {"data", entries}}.dump());
}

void JoinCommandTest::next_replies(const std::vector<Json>& replies) {
    Json texts = Json::array();
    // Strings pass through unchanged, so a test can queue text that is not JSON; other values are
    // dumped, which makes each queue item a string.
    for (const auto& r : replies) texts.push_back(r.is_string() ? r : Json(r.dump()));
    write_file(fake_reply_dir() / "reply.txt.queue", texts.dump());
}

std::string JoinCommandTest::own_business(const std::string& tag) {
    const std::string id = unique_business_id(tag);
    entries_.push_back("workspace-pilot-session-" + id);
    entries_.push_back("workspace-pilot-session-" + id + "-renewal");
    return id;
}

std::string JoinCommandTest::entry(const std::string& name) {
    // The name is noted before the read, so an entry that a command stores later is removed too.
    if (std::find(entries_.begin(), entries_.end(), name) == entries_.end())
        entries_.push_back(name);
    return stored_secret(name);
}

fs::path JoinCommandTest::pilots() const {
    return home_.data_dir() / "workspace-pilots";
}

std::vector<std::string> JoinCommandTest::pilot_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception. Directory
    // order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(pilots(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json JoinCommandTest::read_json(const fs::path& file) const {
    return Json::parse(read_file(file));
}

}  // namespace qv::testing
