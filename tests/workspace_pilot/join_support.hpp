#pragma once
// The fixture of the join and import command suites: the commands through
// the module's router table, a verified account in the sign-in service's id
// form, the recording fake backend, a scripted Team host that refuses the
// probe until this device has enrolled, and the session's Secret Service,
// from which a test removes exactly the entries it named.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/fake_reply.hpp"
#include "tools/support/fake_team_host.hpp"

namespace qv::testing {

inline const std::string kJoinAccount = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
inline const std::string kOtherJoinAccount = "ffffffff-4e5f-6789-abcd-ef0123456789";

class JoinCommandTest : public FakeReplyTest {
  protected:
    JoinCommandTest();
    void SetUp() override;
    void TearDown() override;

    void expect_refused(const Answer& a, const std::string& sentence) {
        EXPECT_FALSE(a.ok) << a.value;
        EXPECT_EQ(a.value, Json(sentence));
    }
    // The capability document of member `user` in this test's workspace.
    Json member_document(const std::string& user = "member-7") const;
    // Probe refused until an enrolment took the session token, then the
    // document; the enrolment answers its workspace and user (and echoes the
    // device id) after `enrolment` is merged into its route.
    void enrolling_host(const Json& enrolment = Json::object());
    // A plain invitation to this test's workspace at the fake host, shaped
    // like the ones the host sends by e-mail.
    Json invitation() const;
    // The bodies of every enrolment the host got.
    std::vector<Json> enrolments() const;
    // The backend's business list.
    void businesses(const Json& entries);
    // Each backend run takes the next reply; then the list of businesses().
    void next_replies(const std::vector<Json>& replies);
    // A business id of this test; its session entries go after the test,
    // as do the import sessions of both accounts in this workspace.
    std::string own_business(const std::string& tag);
    // The entry's text, or "<none>"; it is removed after the test.
    std::string entry(const std::string& name);
    std::filesystem::path pilots() const;
    // The names in workspace-pilots, sorted.
    std::vector<std::string> pilot_files() const;
    Json read_json(const std::filesystem::path& file) const;

    FakeTeamHost host_;
    std::string workspace_;
    std::vector<std::string> entries_;
};

}  // namespace qv::testing
