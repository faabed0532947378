// The page commands through the real router (qv-invoke) in a private
// session with its own keyring, against the fake sign-in service and a
// fake backend helper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/accounts_support.hpp"
#include "accounts/oauth_commands.hpp"
#include "accounts/team_sync.hpp"
#include "backend/backend_fixtures.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::accounts {
namespace {

using Json = nlohmann::json;
using testing::k403;

// Holds the four members that the credentials check in the store suite asks for. The login reply
// and the verification reply below both carry codex("acct-1"), so the verification brings back the
// same credentials that the login stored.
Json codex(const std::string& account) {
    return Json{{"access", "acc"}, {"accountId", account}, {"expires", 1.9e12}, {"refresh", "ref"}};
}

// Runs page commands in a separate qv-invoke process. The account, keyring entries and session
// state that one call leaves behind are met by the calls after it in the same list, so a test puts
// its whole story into one run() and the order of the calls is part of the test.
class AccountCommands : public ::testing::Test {
  protected:
    // Flattens the calls into one argument list, name then JSON arguments: two calls give the
    // program path plus four entries. The process prints one JSON line per call, and reply i
    // belongs to call i.
    std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& calls,
                          std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> argv = {QV_INVOKE};
        for (const auto& [name, args] : calls) {
            argv.push_back(name);
            argv.push_back(args.dump());
        }
        auto r = testing::run_in_session(home_, argv, std::move(env));
        // EXPECT and not ASSERT, because googletest's fatal checks return without a value and so
        // do not compile in a function that returns a vector.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<Json> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
        // After a count mismatch this fills the list up with null values or cuts it, so the tests
        // can index by call number without running past the end.
        out.resize(calls.size());
        return out;
    }
    testing::TempHome home_;
};

// No call here signs an account in. The model name is checked before the account: an unlisted or
// empty name gets the model sentence, while the listed name gets as far as the account check and
// its refusal.
TEST_F(AccountCommands, RefusalsComeBeforeAnyRequest) {
    auto replies = run({{"verify_chatgpt_model", {{"model", "GPT-6-sol"}}},
                        {"verify_chatgpt_model", {{"model", ""}}},
                        {"verify_chatgpt_model", {{"model", "gpt-6-sol"}}},
                        {"oauth_connect_provider", {{"provider", "openai-codex"}}},
                        {"delete_oauth_provider", {{"provider", "openai-codex"}}},
                        {"get_oauth_provider_status", {{"provider", "openai-codex"}}},
                        {"list_oauth_providers", Json::object()}});
    // The listed name is gpt-6-sol, so a difference in case alone is enough to be unlisted.
    EXPECT_EQ(replies[0], (Json{{"err", kModelNotListed}}));
    EXPECT_EQ(replies[1], (Json{{"err", kModelNotListed}}));
    EXPECT_EQ(replies[2], (Json{{"err", k403}}));
    EXPECT_EQ(replies[3], (Json{{"err", k403}}));
    EXPECT_EQ(replies[4], (Json{{"err", k403}}));
    // Status and list are plain reads: without an account they answer "not connected" and an empty
    // list instead of the refusal that connect and delete give.
    EXPECT_EQ(
        replies[5],
        (Json{{"ok",
               {{"connected", false}, {"connectionId", nullptr}, {"provider", "openai-codex"}}}}));
    EXPECT_EQ(replies[6], (Json{{"ok", Json::array()}}));
}

// Clearing the token sets the marker, and from then on a save needs allowSignIn to be true;
// leaving it out or sending false is refused. The very first save needs no such flag, since
// nothing has been cleared yet. Saving an empty token counts as clearing, even with allowSignIn.
// The team token is kept apart: it is saved while the marker stands and without the flag.
TEST_F(AccountCommands, TheSignedOutMarkerGuardsTheSession) {
    auto r = run({{"save_refresh_token", {{"token", " keep blanks "}}},
                  {"get_refresh_token", Json::object()},
                  {"clear_refresh_token", Json::object()},
                  {"get_refresh_token", Json::object()},
                  {"get_auth_session_status", Json::object()},
                  {"save_refresh_token", {{"token", "t2"}}},
                  {"save_refresh_token", {{"token", "t2"}, {"allowSignIn", false}}},
                  {"save_refresh_token", {{"token", "t2"}, {"allowSignIn", true}}},
                  {"get_auth_session_status", Json::object()},
                  {"get_refresh_token", Json::object()},
                  {"save_refresh_token", {{"token", ""}, {"allowSignIn", true}}},
                  {"get_auth_session_status", Json::object()},
                  {"save_team_refresh_token", {{"token", "team-1"}}},
                  {"get_team_refresh_token", Json::object()},
                  {"save_team_refresh_token", {{"token", ""}}},
                  {"get_team_refresh_token", Json::object()}});
    const Json signed_out{{"ok", {{"signedOut", true}}}};
    const Json signed_in{{"ok", {{"signedOut", false}}}};
    const Json refused{{"err", "Sign in explicitly before saving a new account session"}};
    // One entry per call, in call order. A read after clearing answers an empty string, not null
    // or an error, and the blanks around the first token come back untouched.
    const std::vector<Json> expected = {{{"ok", nullptr}}, {{"ok", " keep blanks "}},
                                        {{"ok", nullptr}}, {{"ok", ""}},
                                        signed_out,        refused,
                                        refused,           {{"ok", nullptr}},
                                        signed_in,         {{"ok", "t2"}},
                                        {{"ok", nullptr}}, signed_out,
                                        {{"ok", nullptr}}, {{"ok", "team-1"}},
                                        {{"ok", nullptr}}, {{"ok", ""}}};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[i], expected[i]) << "call " << i;
}

// One process: sign in through the TLS sign-in service, connect, verify,
// then another account signs in and the connection is out of reach.
TEST_F(AccountCommands, ConnectAndVerifyUnderTheVerifiedAccount) {
    const auto& tls = testing::test_tls();
    auto cfg = testing::make_temp_dir("qv-signin-cfg-");
    // The same key goes into the server's config file and into the environment of the commands;
    // the two have to agree for the sign-in to work.
    const std::string key = "pk_test_0123456789abcdefghijklmnopqrstuvwxyzAB";
    testing::write_file(cfg / "config.json", Json{{"apikey", key}}.dump());
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_signin_server.js"),
              "--cert",
              tls.server_cert.string(),
              "--key",
              tls.server_key.string(),
              "--config",
              (cfg / "config.json").string()};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    // The server tells its port on the first line of its output, which is why its stdout is a
    // pipe. The origin below passes the line through stoi, so whatever follows the digits, such as
    // a line end, is dropped.
    auto port = child->std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
    ASSERT_TRUE(port && !port->data.empty());

    testing::BackendTree tree((std::string(QV_SOURCE_DIR) + "/tests/accounts/fake_account_backend.js"));
    // Real time and not kNow: the commands run in another process, which a FixedAccountClock set
    // here does not reach.
    const uint64_t exp = static_cast<uint64_t>(std::time(nullptr)) + 3600;
    Json verified{
        {"success", true},
        {"data",
         {{"verified", true}, {"model", "gpt-6-sol"}, {"newCredentials", codex("acct-1")}}}};
    auto args_file = home_.path() / "helper-args.json";
    // The order matters: account A signs in, connects and verifies, then B signs in and verifies,
    // then a sync without a token signs out, and the delete meets no account.
    auto r =
        run({{"workspace_customer_account_sync",
              {{"accessToken", testing::make_token(testing::kAccountA, exp)}}},
             {"oauth_connect_provider", {{"provider", "openai-codex"}}},
             {"get_oauth_provider_status", {{"provider", "openai-codex"}}},
             {"verify_chatgpt_model", {{"model", "gpt-6-sol"}}},
             {"list_oauth_providers", Json::object()},
             {"workspace_customer_account_sync",
              {{"accessToken", testing::make_token(testing::kAccountB, exp)}}},
             {"verify_chatgpt_model", {{"model", "gpt-6-sol"}}},
             {"workspace_customer_account_sync", Json::object()},
             {"delete_oauth_provider", {{"provider", "openai-codex"}}}},
            {{"DRAVIK_SIGNIN_ORIGIN", "https://localhost:" + std::to_string(std::stoi(port->data))},
             {"DRAVIK_SIGNIN_PUBLISHABLE_KEY", key},
             {"DRAVIK_SIGNIN_CA_FILE", tls.ca_cert.string()},
             {"FAKE_ARGS_FILE", args_file.string()},
             {"FAKE_REPLY_oauth_login", Json{{"success", true}, {"data", codex("acct-1")}}.dump()},
             {"FAKE_REPLY_oauth_verify_model", verified.dump()}});
    (void)child->kill_group();
    (void)child->wait();
    // The server is stopped and its directory removed before the checks, so an ASSERT that ends
    // the test below leaves neither behind.
    std::filesystem::remove_all(cfg);

    EXPECT_EQ(r[0]["ok"]["accountId"], testing::kAccountA) << r[0];
    EXPECT_EQ(r[1], (Json{{"ok", nullptr}}));
    // Fatal, because the next line converts connectionId to a string, and that throws on the null
    // which an unconnected provider reports.
    ASSERT_EQ(r[2]["ok"]["connected"], true) << r[2];
    const std::string id = r[2]["ok"]["connectionId"];
    EXPECT_EQ(r[3]["ok"]["verified"], true) << r[3];
    EXPECT_EQ(r[3]["ok"]["model"], "gpt-6-sol");
    // The helper returned the credentials already stored, so nothing was renewed and the id handed
    // out at connect time still holds.
    EXPECT_EQ(r[3]["ok"]["connectionId"], id) << "renewed without a new revision";
    EXPECT_EQ(r[4], (Json{{"ok", Json::array({"openai-codex"})}}));
    // The id of B is written in upper case and comes back as it was given.
    EXPECT_EQ(r[5]["ok"]["accountId"], testing::kAccountB);
    // The other account reaches the stored credentials only under its own
    // connection id, and the verification runs again for it.
    EXPECT_EQ(r[6]["ok"]["verified"], true) << r[6];
    EXPECT_NE(r[6]["ok"]["connectionId"], id);
    // The sync without a token leaves no account, so the delete after it is refused although
    // credentials are still stored.
    EXPECT_EQ(r[7]["ok"]["accountId"], nullptr);
    EXPECT_EQ(r[8], (Json{{"err", k403}}));

    // The helper got the model and a staged file, which is gone now.
    auto helper = Json::parse(testing::read_file(args_file));
    // Fatal, since the checks below index three arguments: the operation, the model, and the
    // record of the staged file with its text and path.
    ASSERT_EQ(helper.size(), 3u);
    EXPECT_EQ(helper[0], "oauth-verify-model");
    EXPECT_EQ(helper[1], "gpt-6-sol");
    EXPECT_EQ(Json::parse(helper[2]["text"].get<std::string>())["accountId"], "acct-1");
    EXPECT_FALSE(std::filesystem::exists(helper[2]["file"].get<std::string>()));
}

}  // namespace
}  // namespace qv::accounts
