// Which child gets which variables, helper runs and the runtime's PATH.
#include "backend/child_env.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/backend_fixtures.hpp"
#include "backend/node_helper.hpp"
#include "backend/provider_keys.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "platform/credential_store.hpp"
#include "settings/provider_env.hpp"

namespace qv::backend {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The variables the tests look for. names_in reports names from this list alone, so the exact
// comparison for a lane cannot notice a variable missing here. A new variable that some kind of
// child must not get has to be added here too.
const std::vector<std::string> kWatched = {
    "CDP_API_KEY_NAME", "CDP_API_KEY_PRIVATE_KEY", "QV_TEAM_SUPABASE_REFRESH_TOKEN",
    "QV_BRIDGE_ADMIN_TOKEN", "QV_CREDENTIAL_IPC_PORT", "QV_CREDENTIAL_IPC_TOKEN",
    "OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "ANTHROPIC_API_KEY",
    "ELEVENLABS_API_KEY", "MY_TOOL", "NODE_OPTIONS", "PATH_EXTRA", "DISCORD_BOT_TOKEN",
    "GA4_ID", "CPANEL_HOST", "CPANEL_DOMAIN", "CPANEL_DOCROOT", "CB_TRADE_KEY_NAME",
    "CB_TRADE_KEY_SECRET"};

// Collects the watched names that are present in the environment. Presence is what counts, not
// content: an entry such as "NAME=" has the value "" and is still reported, because only a missing
// name gives an empty optional.
std::set<std::string> names_in(const platform::EnvList& env) {
    std::set<std::string> out;
    for (const auto& name : kWatched)
        if (platform::env_get(env, name)) out.insert(name);
    return out;
}

class ChildEnvTest : public ::testing::Test {
  protected:
    // Builds one state that the fixture's tests share: secrets in the memory store, settings and
    // wallets in the temporary home, and one inherited variable. Several entries are there to be
    // refused, so a value stored here is not by itself a sign that a child should get it.
    void SetUp() override {
        platform::set_credential_store(store_);
        put("api_key_openai", "sk-o");
        // This one entry is expected under two names, GOOGLE_API_KEY and GEMINI_API_KEY.
        put("api_key", "g-old");
        put("skill_cred_MY_TOOL", "tool-v");
        // NODE_OPTIONS and PATH are both stored here and listed in skillCredKeys below, so only a
        // check on the name itself can keep them out of a child.
        put("skill_cred_NODE_OPTIONS", "--require /tmp/evil.js");
        put("skill_cred_PATH", "/evil");
        put("skill_cred_DISCORD_BOT_TOKEN", "disc");
        // Stored for business b1, which is also the active one, and still expected to be absent
        // from a one-shot run.
        put("skill_cred_business_b1_GA4_ID", "ga4");
        // Only the second trade wallet, w2, has a stored name, and no secret is stored for either.
        // The run must therefore get past w1 to find "trade-name", and the secret comes out as an
        // empty string.
        put("cb_trade_w2_name", "trade-name");
        // The odd values are deliberate. The number 5 among the names must not stop MY_TOOL from
        // being read, " t1 " must match the id "t1" despite its blanks, and of the two targets
        // called t1 only the second belongs to the active business b1.
        testing::write_file(home_.data_dir() / "config.json", R"({
            "llmProvider": "google", "providerKeys": ["openai"], "activeBusinessId": "b1",
            "skillCredKeys": ["MY_TOOL", 5, "NODE_OPTIONS", "PATH", "DISCORD_BOT_TOKEN", "GA4_ID"],
            "activeWebsiteTargetId": " t1 ",
            "websiteTargets": [
                {"id": "t1", "name": "n", "domain": "elsewhere", "docroot": "/x", "host": "h",
                 "user": "u", "sshKey": "", "notes": ""},
                {"id": "t1", "businessId": "b1", "name": "n", "domain": "d.example",
                 "docroot": "/www", "host": "  ", "user": "u"}
            ]})");
        testing::write_file(home_.data_dir() / "wallets.json",
                            R"([{"type":"trade","id":"w1"},{"type":"trade","id":"w2"}])");
        // Present in the parent's environment but not in the store, which separates the kinds: a
        // one-shot run keeps it, a lane loses it.
        env_.set("ELEVENLABS_API_KEY", "inherited");
    }
    // The store is installed for the whole process, so it is taken out again before the next test
    // can read these entries.
    void TearDown() override { platform::set_credential_store(nullptr); }
    // A failed ASSERT in this helper returns from the helper only. The test is marked as failed
    // but carries on without the entry.
    void put(const std::string& entry, const std::string& text) {
        ASSERT_TRUE(store_->write("quorvel", entry, text));
    }

    testing::TempHome home_;
    std::shared_ptr<platform::CredentialStore> store_ = platform::make_memory_credential_store();
    testing::ScopedEnv env_;
};

// Checks the environment as the child itself sees it, not as child_environment builds it: the fake
// backend sends back the variables named in FAKE_ECHO_ENV, and one that is not set is missing from
// the returned object.
TEST_F(ChildEnvTest, AOneShotRunGetsItsWholeColumn) {
    testing::BackendTree tree(testing::fake_backend_script());
    std::string list;
    for (const auto& n : kWatched) list += n + ",";
    list += "PATH";
    env_.set("FAKE_ECHO_ENV", list);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto reply = run_node_api({"social-posts-save"});
    std::string console = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.ok()) << reply.error();
    // Indexing this non-const object with an absent key adds the key with a null value. Absence is
    // therefore tested with contains, on names that were not indexed before.
    Json env = Json::parse(*reply)["data"]["env"];
    EXPECT_EQ(env["OPENAI_API_KEY"], "sk-o");
    EXPECT_EQ(env["GOOGLE_API_KEY"], "g-old");
    EXPECT_EQ(env["GEMINI_API_KEY"], "g-old");
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
    // These are set to an empty string rather than left out, so a child cannot take a missing
    // value for one it should look up elsewhere.
    EXPECT_EQ(env["CDP_API_KEY_NAME"], "");
    EXPECT_EQ(env["CDP_API_KEY_PRIVATE_KEY"], "");
    EXPECT_EQ(env["QV_TEAM_SUPABASE_REFRESH_TOKEN"], "");
    EXPECT_FALSE(env["QV_BRIDGE_ADMIN_TOKEN"].get<std::string>().empty());
    EXPECT_GT(std::stoi(env["QV_CREDENTIAL_IPC_PORT"].get<std::string>()), 0);
    // The token's length is fixed at 64 characters; its value is used again below, where the
    // console output is searched for it.
    EXPECT_EQ(env["QV_CREDENTIAL_IPC_TOKEN"].get<std::string>().size(), 64u);
    EXPECT_EQ(env["MY_TOOL"], "tool-v");
    EXPECT_EQ(env["ELEVENLABS_API_KEY"], "inherited");  // no value stored: left as inherited
    // Names from settings never replace what the system relies on.
    EXPECT_FALSE(env.contains("NODE_OPTIONS"));
    EXPECT_NE(env.value("PATH", ""), "/evil");
    // Both are stored and listed in skillCredKeys, yet neither may reach this kind of child.
    EXPECT_FALSE(env.contains("DISCORD_BOT_TOKEN"));
    EXPECT_FALSE(env.contains("GA4_ID"));
    // The target without businessId never applies; the blank host is not set;
    // a target without sshKey and notes still reads.
    EXPECT_EQ(env["CPANEL_DOMAIN"], "d.example");
    EXPECT_EQ(env["CPANEL_DOCROOT"], "/www");
    EXPECT_FALSE(env.contains("CPANEL_HOST"));
    EXPECT_EQ(env["CB_TRADE_KEY_NAME"], "trade-name");
    EXPECT_EQ(env["CB_TRADE_KEY_SECRET"], "");
    // Searches everything the run wrote to stdout and stderr for the stored keys and for the token
    // made for this run.
    for (const auto& secret : std::vector<std::string>{"sk-o", "g-old", "tool-v", env["QV_CREDENTIAL_IPC_TOKEN"].get<std::string>()})
        EXPECT_EQ(console.find(secret), std::string::npos) << "a secret reached the console";
}

TEST_F(ChildEnvTest, EachKindGetsItsOwnColumn) {
    // The complete set for a lane, compared for equality. MY_TOOL, the CPANEL names and the CDP
    // and trade keys must be absent altogether, not merely empty, since names_in would report an
    // empty one.
    const std::set<std::string> lane = {"QV_TEAM_SUPABASE_REFRESH_TOKEN", "QV_BRIDGE_ADMIN_TOKEN",
                                        "QV_CREDENTIAL_IPC_PORT", "QV_CREDENTIAL_IPC_TOKEN",
                                        "OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY"};
    EXPECT_EQ(names_in(child_environment(ChildKind::Lane)), lane);  // ELEVENLABS removed: none stored
    // The bridge is checked in both directions: it gets the CDP names, the website target and the
    // tool's value, but neither the team's refresh token nor the trade key.
    auto bridge = names_in(child_environment(ChildKind::Bridge));
    EXPECT_TRUE(bridge.count("CDP_API_KEY_NAME") && bridge.count("CPANEL_DOMAIN") && bridge.count("MY_TOOL"));
    EXPECT_FALSE(bridge.count("QV_TEAM_SUPABASE_REFRESH_TOKEN") || bridge.count("CB_TRADE_KEY_NAME"));
    // A helper gets the parent's environment entry for entry, so nothing from the store or the
    // settings may be added to it.
    EXPECT_EQ(child_environment(ChildKind::Helper), platform::current_environment());

    // Once a value is stored, the lane that dropped the inherited variable above carries the
    // stored one instead.
    put("skill_cred_ELEVENLABS_API_KEY", "eleven");
    auto with_speech = child_environment(ChildKind::Lane);
    EXPECT_EQ(platform::env_get(with_speech, "ELEVENLABS_API_KEY"), "eleven");
}

// The id is 32 lowercase hexadecimal digits and the same for the four backend kinds, replacing
// whatever was inherited. A helper keeps the inherited value because its environment is passed on
// unchanged.
TEST(CoreRun, EveryBackendChildOfOneStartGetsTheSameNameOfIt) {
    testing::ScopedEnv env;
    env.set(std::string(kCoreRunVar), "inherited-from-an-older-start");
    const std::string id = core_run_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    for (auto kind :
         {ChildKind::OneShot, ChildKind::AgentStream, ChildKind::Bridge, ChildKind::Lane})
        EXPECT_EQ(platform::env_get(child_environment(kind), kCoreRunVar), id);
    EXPECT_EQ(platform::env_get(child_environment(ChildKind::Helper), kCoreRunVar),
              "inherited-from-an-older-start");
}

// A runtime is started with the certificate file under the deferred name;
// the bundle puts it back (its test/extra-ca.test.js).
TEST(DeferExtraCa, MovesOnlyAFileThatIsNamed) {
    // The two optionals are the values expected after the call: nullopt means the variable is
    // absent, while "" means it is present and empty.
    struct Case {
        std::vector<std::string> given;
        std::optional<std::string> extra, deferred;
    };
    // In the first row "/etc/ca.pem" moves to the deferred name and the original disappears. In
    // the second the name has an empty value, so it stays where it was and nothing is deferred.
    const Case cases[] = {
        {{"NODE_EXTRA_CA_CERTS=/etc/ca.pem", "HOME=/h"}, std::nullopt, "/etc/ca.pem"},
        {{"NODE_EXTRA_CA_CERTS=", "HOME=/h"}, "", std::nullopt},
        {{"HOME=/h"}, std::nullopt, std::nullopt},
        // One inherited under the second name never reaches the runtime.
        {{"QV_DEFERRED_EXTRA_CA_CERTS=/tmp/evil.pem", "HOME=/h"}, std::nullopt, std::nullopt},
        {{"QV_DEFERRED_EXTRA_CA_CERTS=/tmp/evil.pem", "NODE_EXTRA_CA_CERTS=/etc/ca.pem"}, std::nullopt,
         "/etc/ca.pem"},
    };
    for (const auto& c : cases) {
        platform::EnvList env = c.given;
        defer_extra_ca(env);
        EXPECT_EQ(platform::env_get(env, kExtraCaVar), c.extra) << c.given.front();
        EXPECT_EQ(platform::env_get(env, kDeferredExtraCaVar), c.deferred) << c.given.front();
        // The last row has no HOME, so the check that other entries survive applies only where one
        // was given.
        if (platform::env_get(platform::EnvList(c.given), "HOME")) {
            EXPECT_EQ(platform::env_get(env, "HOME"), "/h") << "the rest stays";
        }
    }
}

// The header is the length of the JSON as ten decimal digits padded with zeros, a newline, and
// then the JSON itself, which lists what to set and what to unset to get from base to full.
TEST(HandedEnvironment, HoldsWhatTheStepsChangedAfterItsLength) {
    // KEEP is equal on both sides and is not sent, GONE is missing from full and lands in "unset",
    // and NOEQUALS, which has no "=", is left out of the result.
    const platform::EnvList base = {"KEEP=same", "CHANGE=old", "GONE=x", "QV_STDIN_ENV=1", "NOEQUALS"};
    // Only the first "=" separates name from value, so CHANGE becomes "new=er". Of the two ADDED
    // entries the first wins, with its empty value.
    const platform::EnvList full = {"KEEP=same", "CHANGE=new=er", "ADDED=", "QV_STDIN_ENV=9",
                                    "BAD=\xff\xfe", "ADDED=second"};
    const std::string header = handed_environment(base, full);
    // Must come first: with a shorter header the unsigned size() - 11 below would wrap round.
    ASSERT_GE(header.size(), 11u);
    EXPECT_EQ(header.substr(0, 11), (std::string(10 - std::to_string(header.size() - 11).size(), '0') +
                                     std::to_string(header.size() - 11) + "\n"));
    // The flag never travels; an entry named twice counts once, as its first;
    // bytes that are not UTF-8 arrive as the runtime would read them.
    EXPECT_EQ(nlohmann::json::parse(header.substr(11)),
              nlohmann::json::parse(R"({"set": {"CHANGE": "new=er", "ADDED": "", "BAD": "\ufffd\ufffd"},
                                        "unset": ["GONE"]})"));
    // With no difference the object is still sent; its compact text is 21 characters long, hence
    // 0000000021.
    EXPECT_EQ(handed_environment(full, full), "0000000021\n{\"set\":{},\"unset\":[]}");
}

class NodeHelperTest : public ::testing::Test {
  protected:
    fs::path dir_ = testing::make_temp_dir("qv-helper-");
    fs::path script_ = dir_ / "helper.js";
    testing::ScopedEnv env_;
};

TEST_F(NodeHelperTest, AnswersByExitCodeAndOutput) {
    // If the token ever reached a helper, the script would print "leak" for every mode and the
    // comparisons below would fail. The failing modes set exitCode instead of calling exit, which
    // lets Node finish writing the output first.
    testing::write_file(script_, R"(
const [op, mode] = process.argv.slice(2);
if (process.env.QV_CREDENTIAL_IPC_TOKEN) { process.stdout.write('leak'); process.exit(0); }
switch (mode) {
  case 'blank-lines': process.stdout.write('\n\n {"ok":1} \n\n'); break;
  case 'spaces': process.stdout.write('  \n '); break;
  case 'json-exit-1': process.stdout.write('{"success":false}'); process.exitCode = 1; break;
  case 'err-exit-1': process.stderr.write('  bad thing \n'); process.exitCode = 1; break;
  case 'hang': setTimeout(() => {}, 60000); break;
}
)");
    testing::BackendTree tree(script_);
    struct Case {
        std::string mode;
        bool ok;
        std::string text;
    };
    // Output on stdout decides before the exit code does: JSON with exit 1 is still an answer.
    // Blank output is an error even with exit 0, and both the answer and the stderr text lose
    // their surrounding blanks.
    const std::vector<Case> cases = {
        {"blank-lines", true, R"({"ok":1})"},
        {"spaces", false, "Node helper produced no output"},
        {"json-exit-1", true, R"({"success":false})"},
        {"err-exit-1", false, "Node helper failed: bad thing"},
    };
    for (const auto& c : cases) {
        auto r = run_node_helper({"oauth-get-api-key", c.mode});
        ASSERT_EQ(r.ok(), c.ok) << c.mode << ": " << (r.ok() ? *r : r.error());
        EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
    }
    // The script would stay alive for 60 seconds, so only the deadline of 500 ms can end this
    // call.
    auto hung = run_node_helper({"oauth-get-api-key", "hang"},
                                platform::deadline_after(std::chrono::milliseconds(500)));
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error(), "Failed to run node helper: timed out");
}

TEST_F(NodeHelperTest, OAuthKeysAreFetchedThroughAStagedFileAndCached) {
    // The script strips "@qvmsg:" from its last argument to get the path of the staged file, then
    // logs the operation, provider, permission bits in octal and file content. The log thus shows
    // how often it ran and what it was given.
    testing::write_file(script_, R"(
const fs = require('node:fs');
const [op, provider, ref] = process.argv.slice(2);
const file = ref.slice('@qvmsg:'.length);
const mode = fs.statSync(file).mode & 0o777;
fs.appendFileSync(process.env.CALLS, `${op} ${provider} ${mode.toString(8)} ${fs.readFileSync(file, 'utf8')}\n`);
if (provider === 'bad') { process.stdout.write('no json'); process.exit(0); }
process.stdout.write(JSON.stringify({ success: true, data: { apiKey: 'key-' + provider, newCredentials: { v: 2 } } }));
)");
    testing::BackendTree tree(script_);
    env_.set("CALLS", (dir_ / "calls.txt").string());
    std::vector<std::string> committed;
    // The first hook supplies the credentials that end up in the staged file; the second receives
    // the renewed ones. It captures a local vector by reference, so the hooks must be cleared
    // before the test returns.
    backend::set_oauth_account_hooks(
        {[](std::string_view p) { return std::optional<backend::OAuthConnection>({"creds-" + std::string(p), "c1"}); },
         [&](std::string_view, const backend::OAuthConnection&, const std::string& renewed) {
             committed.push_back(renewed);
             return true;
         }});
    EXPECT_EQ(backend::fetch_oauth_api_key("good"), "key-good");
    EXPECT_EQ(backend::fetch_oauth_api_key("good"), "key-good");  // cached
    EXPECT_EQ(backend::fetch_oauth_api_key("bad"), std::nullopt);
    EXPECT_EQ(backend::fetch_oauth_api_key("bad"), std::nullopt);  // failure cached for a minute
    // Four fetches left two lines, one for each provider, so the repeated calls started no helper.
    // The 600 shows that only the owner can read or write the staged file.
    EXPECT_EQ(testing::read_file(dir_ / "calls.txt"),
              "oauth-get-api-key good 600 creds-good\noauth-get-api-key bad 600 creds-bad\n");
    // Only the readable reply carried new credentials, and they are handed over as compact JSON
    // text.
    EXPECT_EQ(committed, std::vector<std::string>{R"({"v":2})"});
    // The cached results, including the failure, would otherwise outlast this test.
    settings::forget_oauth_api_key("good");
    settings::forget_oauth_api_key("bad");
    backend::set_oauth_account_hooks({});
    // Every staged file is gone.
    auto staging = staging_dir();
    ASSERT_TRUE(staging);
    for (const auto& e : fs::directory_iterator(*staging))
        EXPECT_EQ(e.path().filename().string().find("oauth"), std::string::npos) << e.path();
}

TEST(PathWithNode, JoinsTheParts) {
    struct Case {
        std::optional<std::string> wallet;
        std::string node;
        std::optional<std::string> path;
        std::string expected;
    };
    // A bare "node" has no directory to add. A missing PATH is joined as an empty one, which is
    // why the first result ends in a colon; in the fourth row "/opt/n" goes in front of
    // "/usr/bin".
    const std::vector<Case> cases = {
        {"/w", "/opt/node/bin/node", std::nullopt, "/w:/opt/node/bin:"},
        {std::nullopt, "node", "/usr/bin", "/usr/bin"},
        {std::nullopt, "/opt/node/bin/node", "/opt/node/bin2:/usr/bin", "/opt/node/bin2:/usr/bin"},
        {std::nullopt, "/opt/n/node", "/usr/bin", "/opt/n:/usr/bin"},
        {"/w", "node", "", "/w:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_path_with_node(c.wallet, c.node, c.path), c.expected) << c.expected;
}

}  // namespace
}  // namespace qv::backend
