// The bundle's local Team host, started as the pilot starts it (the startup
// line on standard input, the ready line on standard output, standard error
// appended to host.log) and spoken to through the pilot's own host channel:
// the exchanges of the capability document, renewal, reconnect, enrolment and
// the two-client task round trip, with the host's refusals as the pilot reads
// them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/support/test_env.hpp"
#include "workspace_pilot/device_identity.hpp"
#include "workspace_pilot/host_request.hpp"
#include "workspace_pilot/local_host_support.hpp"

namespace qv::workspace_pilot {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A failed draw is recorded without stopping the calling test, and an empty string is returned so
// that the helper still has a value to give back. ASSERT can't be used here, since it needs a
// function that returns void.
std::string token() {
    auto t = new_random_token();
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::string();
}

class LocalTeamHost : public ::testing::Test {
  protected:
    // The two tokens are drawn before the start because the host takes both in its startup
    // request. An empty endpoint means no host is running; the fatal check in SetUp then keeps the
    // test body from running at all.
    void SetUp() override {
        folder_ = home_.data_dir() / "workspace-hosts" / "biz-1";
        control_ = token();
        session_ = token();
        host_ = testing::start_local_host(folder_, testing::local_host_request(control_, session_));
        ASSERT_FALSE(host_.endpoint.empty());
        workspace_path_ = "/v1/workspaces/" + host_.workspace;
    }

    Result<Json> call(const std::string& method, const std::string& rest,
                      const std::optional<std::string>& bearer, const Json* body = nullptr,
                      const std::optional<std::string>& key = std::nullopt) {
        // A path that begins with "/v1/" goes out as it stands, so "/v1/enroll" is left alone,
        // while "capabilities" becomes "/v1/workspaces/<id>/capabilities". rfind with position 0
        // matches at the start of the text and nowhere else.
        const std::string path = rest.rfind("/v1/", 0) == 0 ? rest : workspace_path_ + "/" + rest;
        return host_http_request(host_.endpoint, path, method, bearer, body, key);
    }

    // Members are destroyed in reverse order, so host_ goes before home_, whose data folder holds
    // the files the host was started on. Keep home_ declared first.
    testing::TempHome home_;
    fs::path folder_;
    std::string control_;
    std::string session_;
    testing::RunningHost host_;
    std::string workspace_path_;
};

TEST_F(LocalTeamHost, ServesTheCapabilityDocumentTheChannelReads) {
    EXPECT_TRUE(validate_host_address(host_.endpoint));
    auto doc = call("GET", "capabilities", session_);
    ASSERT_TRUE(doc) << doc.error();
    // The type is checked apart from the value because the JSON library treats 1 and 1.0 as equal;
    // the comparison alone would accept a floating-point version.
    EXPECT_TRUE(doc->at("version").is_number_integer());
    EXPECT_EQ(doc->at("version"), 1);
    EXPECT_EQ(doc->at("workspaceId"), host_.workspace);
    EXPECT_EQ(doc->at("userId"), "owner-user");
    EXPECT_EQ(doc->at("enrollment"), true);
    EXPECT_EQ(doc->at("areas"), Json::array({"tasks"}));
    EXPECT_EQ(doc->at("role"), "owner");
    EXPECT_EQ(doc->at("deviceRenewal"), true);
    // Seven members are checked above, so the size shows that the document carries no further one.
    // A new capability has to be added here as well.
    EXPECT_EQ(doc->size(), 7u);

    auto refused = call("GET", "capabilities", token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "401: Session is invalid or has ended");
    EXPECT_EQ(failure_class(refused.error()), "access-denied");
    // The session is a good one here, which ties the 404 to the unknown name and not to the bearer
    // token.
    auto unknown = call("GET", "contacts", session_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "404: Not found");

    // host.json is what a later start reads; no secret is in it or in the log.
    std::ifstream in(folder_ / "host.json");
    const Json identity = Json::parse(in);
    EXPECT_EQ(identity.at("businessId"), "biz-1");
    EXPECT_EQ(identity.at("ownerUserId"), "owner-user");
    EXPECT_EQ(identity.at("deviceId"), "operator-device");
    EXPECT_EQ(identity.at("workspaceId"), host_.workspace);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(identity.at("port").get<int>()), host_.endpoint);
    std::ifstream log(folder_ / "host.log");
    std::stringstream text;
    text << log.rdbuf();
    // This search has to succeed before the next two mean anything: a log that could not be opened
    // would give an empty text, in which neither token is found.
    EXPECT_NE(text.str().find("serving workspace"), std::string::npos);
    EXPECT_EQ(text.str().find(session_), std::string::npos);
    EXPECT_EQ(text.str().find(control_), std::string::npos);
}

TEST_F(LocalTeamHost, ReconnectAndRenewalReplaceTheSession) {
    const std::string next = token();
    const Json reconnect = {{"sessionToken", next}};
    ASSERT_TRUE(call("POST", "/v1/host/reconnect", control_, &reconnect));
    EXPECT_FALSE(call("GET", "capabilities", session_));
    ASSERT_TRUE(call("GET", "capabilities", next));
    // At this point `next` is a live session, so the 401 shows that reconnecting takes the control
    // token and that a session token does not stand in for it.
    auto wrong = call("POST", "/v1/host/reconnect", next, &reconnect);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().rfind("401: ", 0), 0u) << wrong.error();

    const std::string refresh = token();
    const Json registration = {{"refreshToken", refresh}};
    // The refresh token is registered under the live session first; the renewal below sends no
    // bearer token and relies on this registration.
    ASSERT_TRUE(call("POST", "session", next, &registration));
    // Both new tokens are drawn once and kept in the body, because the repeated renewal has to
    // send exactly the same values.
    const Json renewal = {{"refreshToken", refresh}, {"nextRefreshToken", token()}, {"sessionToken", token()}};
    auto first = call("POST", "session/renew", std::nullopt, &renewal);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (Json{{"deviceId", "operator-device"},
                            {"userId", "owner-user"},
                            {"workspaceId", host_.workspace}}));
    // The answer was lost: the same three values again get the same answer.
    auto again = call("POST", "session/renew", std::nullopt, &renewal);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(call("GET", "capabilities", renewal.at("sessionToken").get<std::string>()));
    // The renewal has ended the session it replaced, just as the reconnect did above.
    EXPECT_FALSE(call("GET", "capabilities", next));
}

TEST_F(LocalTeamHost, TwoDevicesOfOnePersonShareATask) {
    const Json invitation = {{"kind", "device"}, {"role", "member"}, {"name", "Temporary second client"}};
    auto invited = call("POST", "invitations", session_, &invitation);
    ASSERT_TRUE(invited) << invited.error();
    ASSERT_TRUE(invited->at("code").is_string());
    EXPECT_EQ(invited->at("code").get<std::string>().size(), 43u);

    const std::string second = token();
    const Json enrol = {{"code", invited->at("code")},
                        {"sessionToken", second},
                        {"deviceId", "temporary-device"},
                        {"deviceName", "Temporary two-client check"}};
    auto joined = call("POST", "/v1/enroll", std::nullopt, &enrol);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->at("userId"), "owner-user");
    // The same body is sent a second time, so the one thing that has changed is that the code was
    // already used.
    auto reused = call("POST", "/v1/enroll", std::nullopt, &enrol);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "401: Invitation is invalid or expired");

    const Json title = {{"title", "Disposable two-client connection check"}};
    auto created = call("POST", "tasks", second, &title, std::string("key-1"));
    ASSERT_TRUE(created) << created.error();
    const std::string id = created->at("id").get<std::string>();
    // Same key and same body: the host returns the task it made the first time. The list of length
    // one below confirms that no second task was stored.
    auto replayed = call("POST", "tasks", second, &title, std::string("key-1"));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(*replayed, *created);

    auto seen = call("GET", "tasks", session_);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->at(0).at("id"), id);

    const Json complete = {{"done", true}, {"version", created->at("version")}};
    auto completed = call("PATCH", "tasks/" + id, session_, &complete, std::string("key-1-edit"));
    ASSERT_TRUE(completed) << completed.error();
    // This repeats the edit with the version from creation, which the completed edit has outdated.
    // It carries no key, so it can't be answered as a replay of the first edit and gets the 409.
    auto stale = call("PATCH", "tasks/" + id, session_, &complete);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().rfind("409: ", 0), 0u) << stale.error();

    auto listed = call("GET", "tasks", second);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The edit sent the boolean true, but the list gives the number 1; a reader of the list must
    // not expect a boolean.
    EXPECT_TRUE(listed->at(0).at("done").is_number_integer());
    EXPECT_EQ(listed->at(0).at("done"), 1);

    // The version comes from the completed edit, since the one from creation is stale by now.
    const Json removal = {{"version", completed->at("version")}};
    auto removed = call("DELETE", "tasks/" + id, session_, &removal, std::string("key-1-cleanup"));
    ASSERT_TRUE(removed) << removed.error();
    auto device_gone = call("DELETE", "devices/temporary-device", session_);
    ASSERT_TRUE(device_gone) << device_gone.error();
    // The second client could list tasks a moment ago, so the refusal comes from the removal of
    // its device, which ended its session.
    auto after = call("GET", "tasks", second);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "401: Session is invalid or has ended");
}

}  // namespace
}  // namespace qv::workspace_pilot
