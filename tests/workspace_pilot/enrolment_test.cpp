// Enrolling with a plain invitation, against the bundle's real local host and
// against a scripted host that enrols and then cuts the connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/support/fake_team_host.hpp"
#include "tools/support/test_env.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/enrolment.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/local_host_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;

// Each call gives a new token, so a test that has to present the same session twice must keep the
// value, as owner_ does for the whole fixture.
std::string token() { return new_random_token().value(); }

// Runs enrolment against a host started for each test under a temporary home. The host is started
// with owner_, and owner_call sends the same token, so the fixture can create invitations and read
// back what an enrolment left behind.
class EnrolmentAtTheLocalHost : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = testing::start_local_host(home_.data_dir() / "workspace-hosts" / "biz-1",
                                          testing::local_host_request(token(), owner_));
        // An assertion that fails in SetUp keeps the test body from running, so the tests can rely
        // on having an endpoint.
        ASSERT_FALSE(host_.endpoint.empty());
    }
    // A failed call is recorded as a test failure and then yields a null Json. Callers carry on
    // with that null: a loop over it runs zero times, and code() hands back null.
    Json owner_call(const std::string& method, const std::string& rest, const Json* body = nullptr) {
        auto r = host_http_request(host_.endpoint, "/v1/workspaces/" + host_.workspace + "/" + rest,
                                   method, owner_, body, std::nullopt);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Json();
    }
    Json code(const std::string& role) {
        const Json body = {{"kind", "member"}, {"role", role}};
        return owner_call("POST", "invitations", &body)["code"];
    }
    // The request holds the address of the code, so the caller's Json must outlive it. Each call
    // also draws a new session token, so resuming an enrolment means reusing the same request
    // object. The blanks around the name are deliberate, as the device list must show them
    // unchanged.
    EnrolmentRequest request(const Json& code, const std::string& device) {
        return {host_.endpoint, host_.workspace, &code, device, " Laptop ", token()};
    }

    // Members are destroyed in reverse order, so host_ goes before the home directory that holds
    // its data.
    testing::TempHome home_;
    std::string owner_ = token();
    testing::RunningHost host_;
};

TEST_F(EnrolmentAtTheLocalHost, AJoinEnrolsOnceAndResumesWithoutTheCode) {
    const Json member_code = code("member");
    const EnrolmentRequest r = request(member_code, "join-device");
    auto user = enrol_for_join(r);
    ASSERT_TRUE(user) << user.error();
    EXPECT_NE(*user, "owner-user");
    // Sent again the code would be refused: the probe finds the device first.
    auto again = enrol_for_join(r);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *user);
    int seen = 0;
    // Counting the matches, rather than stopping at the first, is what would expose a second
    // device record left by the repeated join.
    for (const auto& d : owner_call("GET", "devices")) {
        if (d["deviceId"] != "join-device") continue;
        ++seen;
        EXPECT_EQ(d["name"], " Laptop ");
    }
    EXPECT_EQ(seen, 1);

    // A new device id and token with the spent code: the probe cannot recognise this device, so
    // the code itself is judged and refused.
    auto reused = enrol_for_join(request(member_code, "second-device"));
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "401: Invitation is invalid or expired");
}

TEST_F(EnrolmentAtTheLocalHost, AnImportAnswersTheCapabilityDocument) {
    const Json viewer_code = code("viewer");
    const EnrolmentRequest r = request(viewer_code, "import-device");
    auto doc = enrol_for_import(r);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["role"], "viewer");
    EXPECT_EQ((*doc)["workspaceId"], host_.workspace);
    // The viewer code is spent by now, so an equal document shows that the repeat got through
    // without it.
    auto again = enrol_for_import(r);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *doc);
    EXPECT_EQ(owner_call("GET", "invitations")[0]["state"], "used");
}

// Every request here uses the same device and token, so a second attempt looks like the first one
// resumed. The code is a member because request() returns its address, and a local would be gone
// by then.
class EnrolmentAtAScriptedHost : public ::testing::Test {
  protected:
    EnrolmentRequest request() { return {host_.endpoint(), "ws_8", &code_, "dev-1", "", "tok-1"}; }
    std::vector<Json> enrolments() {
        std::vector<Json> out;
        for (const auto& r : host_.requests())
            if (r["path"] == "/v1/enroll") out.push_back(Json::parse(r["body"].get<std::string>()));
        return out;
    }
    testing::FakeTeamHost host_;
    const Json code_ = "one-time-code";
};

TEST_F(EnrolmentAtAScriptedHost, ALostAnswerIsCompletedWithoutASecondEnrolment) {
    // The probe is refused, so the join goes on to post the code; the host records that post but
    // cuts its answer.
    host_.set_routes(
        {{"GET /v1/workspaces/ws_8/capabilities", {{"status", 401}, {"json", {{"error", "Unknown"}}}}},
         {"POST /v1/enroll",
          {{"cut", true}, {"json", {{"workspaceId", "ws_8"}, {"userId", "member-9"}}}}}});
    EXPECT_FALSE(enrol_for_join(request()));
    // Only the probe changes. The enrolment route would still cut the connection, so the second
    // join can succeed only through the probe.
    host_.route("GET /v1/workspaces/ws_8/capabilities", {{"json", {{"userId", "member-9"}}}});
    auto user = enrol_for_join(request());
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, "member-9");
    const auto sent = enrolments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"code", "one-time-code"},
                             {"deviceId", "dev-1"},
                             {"deviceName", ""},
                             {"sessionToken", "tok-1"}}));
    // The session token travels in the body when enrolling and as the bearer token in the other
    // requests.
    for (const auto& r : host_.requests()) {
        if (r["path"] == "/v1/enroll")
            EXPECT_FALSE(r["headers"].contains("authorization"));
        else
            EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-1");
    }
}

TEST_F(EnrolmentAtAScriptedHost, TheEnrolmentAnswerIsChecked) {
    const Json refused = {{"status", 401}, {"json", {{"error", "Unknown"}}}};
    struct Case {
        Json answer;
        std::string join, import;
    };
    // Join and import judge the same answer differently. With dev-2, join accepts user "u" while
    // import refuses the device. Without a userId, join fails, while import passes its check and
    // then meets the capabilities route, still refused, hence "401: Unknown".
    const std::vector<Case> cases = {
        {{{"workspaceId", "ws_9"}, {"userId", "u"}, {"deviceId", "dev-1"}},
         "Invitation resolved to another workspace", "Invitation resolved to another workspace or device"},
        {{{"workspaceId", "ws_8"}, {"deviceId", "dev-1"}}, "User identity missing", "401: Unknown"},
        {{{"workspaceId", "ws_8"}, {"userId", "u"}, {"deviceId", "dev-2"}}, "u",
         "Invitation resolved to another workspace or device"},
        {Json::array(), "Invitation resolved to another workspace",
         "Invitation resolved to another workspace or device"},
    };
    for (const auto& c : cases) {
        host_.set_routes({{"GET /v1/workspaces/ws_8/capabilities", refused},
                          {"POST /v1/enroll", {{"json", c.answer}}}});
        auto join = enrol_for_join(request());
        EXPECT_EQ(join ? *join : join.error(), c.join) << c.answer.dump();
        auto imported = enrol_for_import(request());
        EXPECT_EQ(imported ? imported->dump() : imported.error(), c.import) << c.answer.dump();
    }
    host_.set_routes({{"GET /v1/workspaces/ws_8/capabilities", refused},
                      {"POST /v1/enroll", {{"status", 401}, {"json", {{"error", "Invitation is invalid or expired"}}}}}});
    // The sentence must come from the refused enrolment, not from the probe's "Unknown" before it.
    EXPECT_EQ(enrol_for_import(request()).error(), "401: Invitation is invalid or expired");
}

}  // namespace
}  // namespace qv::workspace_pilot
