/*
 * Runs the podcast_browse command through the router's command table against a fake HTTPS server,
 * a node child process. A test writes the wanted reply to the server's replies file, makes the
 * call, then checks both the command's answer and the request the server printed on its standard
 * output. One server serves the whole suite, while SetUp gives a test its own home directory,
 * environment variables and default reply. The printed requests form one queue, so a test that
 * lets a call through has to read its request back, or a later read gets the stale line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>

#include "app/router.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "podcasts/browse.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::podcasts {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// These texts are compared exactly. kNotCompleted answers an error reported inside a reply, while
// kUnreachable covers both a refused connection and a server that sends no reply head in time.
const std::string kUnsupported = "Unsupported podcast request";
const std::string kNotCompleted = "Podcast service could not complete this request. Please retry.";
const std::string kUnreachable = "Podcast service could not be reached. Please retry.";
const std::string kDisabled = "Podcast Robot is disabled. Enable it in Settings > MCP Servers.";

// tests/tools/fake_mcp_server.js on 127.0.0.1, answering from a replies file
// the test rewrites.
class FakeMcpServer {
  public:
    // Starts the server and returns once it has printed its port, so the endpoint is usable as
    // soon as the object exists. Any failure throws, which stops the suite before a test can run
    // against nothing.
    FakeMcpServer() {
        const auto& tls = testing::test_tls();
        dir_ = testing::make_temp_dir("qv-mcp-");
        // The replies file is written before the child starts, since its path is handed over on
        // the command line. The "*" entry answers whichever action a test sends.
        set_replies({{"*", {{"json", {{"result", {{"structuredContent", "ok"}}}}}}}});
        platform::SpawnOptions o;
        o.program = "node";
        o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_mcp_server.js"), "--cert", tls.server_cert.string(),
                  "--key", tls.server_key.string(), "--replies", (dir_ / "replies.json").string()};
        o.env = platform::current_environment();
        // Standard output is the channel for the port and the recorded requests, so it must be a
        // pipe; standard error stays with the test run, where the server's own messages can be
        // seen.
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error("cannot start node: " + child.error());
        child_ = std::move(child).value();
        // The first line is the port number, and later lines are recorded requests. It has to be
        // consumed here, or next_request would take it for a request.
        auto line = next_line();
        if (line.empty()) throw std::runtime_error("the fake MCP server did not start");
        port_ = std::stoi(line);
    }
    // The process is ended and waited for before its directory goes. The error_code form of
    // remove_all reports a failed removal without throwing, which a destructor must not do.
    ~FakeMcpServer() {
        (void)child_.kill_group();
        (void)child_.wait();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string endpoint() const { return "https://localhost:" + std::to_string(port_) + "/mcp"; }
    // Replaces the whole file, so entries from an earlier call do not linger beside the new ones.
    void set_replies(const json& replies) { testing::write_file(dir_ / "replies.json", replies.dump()); }
    // The next recorded request; null when none came in time.
    json next_request() {
        auto line = next_line();
        if (line.empty()) return nullptr;
        return json::parse(line);
    }

  private:
    // Waits at most ten seconds. A timeout, a read error and a blank line all come back as an
    // empty string, which the constructor treats as a failed start and next_request as no request.
    // Expecting a request that was not sent therefore costs the full ten seconds.
    std::string next_line() {
        auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(10)));
        return line ? line->data : std::string();
    }
    fs::path dir_;
    platform::Child child_;
    int port_ = 0;
};

// The static server outlives the single tests; the home directory and the variables are rebuilt
// for each one.
class PodcastBrowse : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new FakeMcpServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The 1500 ms limit is chosen against the delays used below: a reply held for 400 ms must
    // still arrive, one held for 4000 ms must not. The reply is set again because the previous
    // test may have left its own in the shared server.
    void SetUp() override {
        home_ = std::make_unique<testing::TempHome>();
        env_ = std::make_unique<testing::ScopedEnv>(testing::ScopedEnv::Vars{
            {"DRAVIK_PODCAST_MCP_ENDPOINT", server_->endpoint()},
            {"DRAVIK_PODCAST_CA_FILE", testing::test_tls().ca_cert.string()},
            {"QV_TEST_PODCAST_TIMEOUT_MS", "1500"}});
        server_->set_replies({{"*", {{"json", {{"result", {{"structuredContent", "ok"}}}}}}}});
    }
    // Undone in the reverse order of SetUp: first the variables, then the home directory.
    void TearDown() override {
        env_.reset();
        home_.reset();
    }
    // A fresh home may lack the data directory, so it is created first; create_directories accepts
    // one that is already there. The text is written as given, which lets tests store broken JSON.
    void write_config(const std::string& text) {
        fs::create_directories(home_->data_dir());
        testing::write_file(home_->data_dir() / "config.json", text);
    }
    void set_servers(const json& servers) { write_config(json{{"mcpServers", servers}}.dump()); }
    testing::CommandReply browse(const json& args) {
        return testing::call_command(router::command_table(), "podcast_browse", args);
    }
    // A call that should reach the server; its recorded request is dropped.
    testing::CommandReply browse_served(const json& args) {
        // Draining the request keeps the queue in step with the calls. The check is an EXPECT
        // because gtest's ASSERT macros return without a value and cannot be used in a function
        // that returns one.
        auto r = browse(args);
        EXPECT_FALSE(server_->next_request().is_null()) << args.dump();
        return r;
    }

    static FakeMcpServer* server_;
    std::unique_ptr<testing::TempHome> home_;
    std::unique_ptr<testing::ScopedEnv> env_;
};
FakeMcpServer* PodcastBrowse::server_ = nullptr;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The body is compared as text, so key order and spacing count too, not just the values.
TEST_F(PodcastBrowse, SendsEachActionAsOnePostWithTwoHeadersAndAnExactBody) {
    struct Case {
        json args;
        std::string body;
    };
    // The rows show what becomes of the query: trending and index_stats drop it, get_episodes
    // sends it as "feed" with its leading zeros ("0012" stays text), and search_podcasts trims it,
    // so "  jazz  " travels as "jazz". index_stats sends an empty arguments object, without even
    // max_results.
    const std::vector<Case> cases = {
        {{{"action", "recent"}},
         R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"language":"en","max_results":12,"what":"episodes"},"name":"recent"}})"},
        {{{"action", "trending"}, {"query", "ignored"}},
         R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"language":"en","max_results":12},"name":"trending"}})"},
        {{{"action", "index_stats"}, {"query", nullptr}},
         R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"index_stats"}})"},
        {{{"action", "get_episodes"}, {"query", "0012"}},
         R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"feed":"0012","max_results":12},"name":"get_episodes"}})"},
        {{{"action", "search_podcasts"}, {"query", "  jazz  "}},
         R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"max_results":12,"query":"jazz"},"name":"search_podcasts"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = browse(c.args);
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value, "ok");
        json req = server_->next_request();
        ASSERT_FALSE(req.is_null());
        EXPECT_EQ(req["method"], "POST");
        EXPECT_EQ(req["path"], "/mcp");
        EXPECT_EQ(req["body"].get<std::string>(), c.body);
        // Names are lowercased because HTTP header names ignore case. Looking up a missing header
        // yields an empty string, so its absence fails the comparison below.
        std::map<std::string, std::string> headers;
        for (const auto& h : req["headers"]) headers[lower(h[0].get<std::string>())] = h[1];
        EXPECT_EQ(headers["accept"], "application/json, text/event-stream");
        EXPECT_EQ(headers["content-type"], "application/json");
        // Host and content-length belong to any HTTP/1.1 post with a body; beyond them only the
        // two headers checked above may appear, so a stray user agent or cookie fails the test.
        for (const auto& [name, value] : headers) {
            const bool expected = name == "host" || name == "accept" || name == "content-type" ||
                                  name == "content-length";
            EXPECT_TRUE(expected) << "unexpected header " << name << ": " << value;
        }
    }
}

// Checks both sides of the limits. Episodes want 1 to 24 digits and no blanks around them; a
// search wants text that is not blank and at most 200 long. Action names must match exactly,
// including case and trailing blanks.
TEST_F(PodcastBrowse, AppliesEachActionsQueryRule) {
    struct Case {
        std::string action;
        json query;  // null: absent
        bool accepted;
        json sent_query = nullptr;  // the argument expected on the wire
    };
    // U+00A0 in UTF-8; the bytes E3 80 80 further down are U+3000. Trimming has to know such white
    // space as well as the ASCII kind.
    const std::string nbsp = "\xC2\xA0";
    // Search length is measured before trimming: "ab" and 199 blanks make 201 characters and are
    // refused, although only two would remain. A query of nothing but white space counts as
    // missing.
    const std::vector<Case> cases = {
        {"get_episodes", nullptr, false},
        {"search_podcasts", nullptr, false},
        {"get_episodes", "", false},
        {"get_episodes", "7", true, "7"},
        {"get_episodes", std::string(24, '9'), true, std::string(24, '9')},
        {"get_episodes", std::string(25, '9'), false},
        {"get_episodes", " 123", false},
        {"get_episodes", "12a3", false},
        {"get_episodes", "-123", false},
        {"search_podcasts", std::string(200, 'a'), true, std::string(200, 'a')},
        {"search_podcasts", "ab" + std::string(199, ' '), false},
        {"search_podcasts", " \t\n", false},
        {"search_podcasts", nbsp + "jazz" + nbsp + "\xE3\x80\x80", true, "jazz"},
        {"search_podcasts", nbsp + nbsp, false},
        {"Recent", nullptr, false},
        {"recent ", nullptr, false},
        {"", nullptr, false},
        {"tools/list", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.query.dump());
        json args = {{"action", c.action}};
        if (!c.query.is_null()) args["query"] = c.query;
        auto r = browse(args);
        // A refused row goes on without reading a request, since next_request would wait ten
        // seconds for one that should not exist.
        if (!c.accepted) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, kUnsupported);
            continue;
        }
        EXPECT_TRUE(r.ok) << r.value.dump();
        json req = server_->next_request();
        ASSERT_FALSE(req.is_null());
        json body = json::parse(req["body"].get<std::string>());
        const char* key = c.action == "get_episodes" ? "feed" : "query";
        EXPECT_EQ(body["params"]["arguments"][key], c.sent_query);
        EXPECT_TRUE(body["params"]["arguments"][key].is_string());
    }
    // Nothing refused reached the server: the next request is the probe's.
    ASSERT_TRUE(browse({{"action", "index_stats"}}).ok);
    // The queue keeps arrival order, so a request wrongly sent for a refused row would be read
    // here in place of the probe's.
    json probe = server_->next_request();
    EXPECT_NE(probe["body"].get<std::string>().find("index_stats"), std::string::npos);
}

// The call is refused when an entry of the mcpServers list is switched off and is the directory's
// own: its id is exactly "podcast-robot", or its url equals the endpoint once trailing slashes are
// dropped. Settings that are missing, malformed or of another shape let the call through.
TEST_F(PodcastBrowse, GatesOnTheDirectorysEntry) {
    const std::string url = server_->endpoint();
    struct Case {
        std::string name;
        std::optional<std::string> config;  // none: no settings file
        bool refused;
    };
    auto servers = [](const json& list) { return json{{"mcpServers", list}}.dump(); };
    // Only the boolean false switches an entry off; "false", 0, null and a missing key do not. The
    // url comparison keeps case, and as the endpoint is already lowercase, that row writes its
    // scheme as HTTPS. In the last row the first match is on and the second off, and the call is
    // still refused, so the search may not stop at the first match.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"not json", "{not json", false},
        {"no key", "{}", false},
        {"empty list", servers(json::array()), false},
        {"list is an object",
         servers({{"id", "podcast-robot"}, {"enabled", false}}), false},
        {"id, disabled, any url",
         servers({{{"id", "podcast-robot"}, {"url", "https://elsewhere.test/"}, {"enabled", false}}}), true},
        {"url with slashes, disabled",
         servers({{{"id", "other"}, {"url", url + "///"}, {"enabled", false}}}), true},
        {"url, enabled true", servers({{{"id", "other"}, {"url", url + "///"}, {"enabled", true}}}), false},
        {"url, enabled missing", servers({{{"id", "other"}, {"url", url + "/"}}}), false},
        {"url, enabled text", servers({{{"id", "other"}, {"url", url}, {"enabled", "false"}}}), false},
        {"url, enabled null", servers({{{"id", "other"}, {"url", url}, {"enabled", nullptr}}}), false},
        {"url, enabled 0", servers({{{"id", "other"}, {"url", url}, {"enabled", 0}}}), false},
        {"url, enabled object", servers({{{"id", "other"}, {"url", url}, {"enabled", json::object()}}}), false},
        {"url case differs", servers({{{"id", "other"}, {"url", lower(url) == url ? "HTTPS" + url.substr(5) : lower(url)}, {"enabled", false}}}), false},
        {"url with a blank", servers({{{"id", "other"}, {"url", url + " "}, {"enabled", false}}}), false},
        {"id with another case", servers({{{"id", "Podcast-Robot"}, {"enabled", false}}}), false},
        {"id not text", servers({{{"id", 1}, {"enabled", false}}}), false},
        {"entry not an object", servers(json::array({"podcast-robot", json::array({false}), nullptr})), false},
        {"second matching entry off",
         servers({{{"id", "podcast-robot"}, {"enabled", true}}, {{"url", url}, {"enabled", false}}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's settings, which the "no file" row depends on. Removing a file
        // that is not there is no error.
        fs::remove(home_->data_dir() / "config.json");
        if (c.config) write_config(*c.config);
        // Only a call expected to pass has a request to drain; waiting for one after a refusal
        // would run into the ten-second limit.
        auto r = c.refused ? browse({{"action", "recent"}}) : browse_served({{"action", "recent"}});
        EXPECT_EQ(r.ok, !c.refused) << r.value.dump();
        if (c.refused) {
            EXPECT_EQ(r.value, kDisabled);
        }
    }
    // A switched-off entry is reported before a bad action.
    set_servers({{{"id", "podcast-robot"}, {"enabled", false}}});
    EXPECT_EQ(browse({{"action", "nope"}}).value, kDisabled);
}

// These failures come from decoding the arguments, before the command's own rules, so the text
// names the key instead of saying the request is unsupported. Only its beginning is compared.
TEST_F(PodcastBrowse, RejectsBadArgumentsWithTheFrameworksError) {
    struct Case {
        json args;
        std::string key;
    };
    // A null action is an error, whereas a null query counts as absent, as the index_stats row of
    // the first test shows.
    const std::vector<Case> cases = {
        {json::object(), "action"},
        {{{"action", 5}}, "action"},
        {{{"action", nullptr}}, "action"},
        {{{"action", "recent"}, {"query", 12}}, "query"},
        {{{"action", "recent"}, {"query", json::array()}}, "query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = browse(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `" + c.key + "` for command `podcast_browse`", 0), 0u)
            << r.value.dump();
    }
}

TEST_F(PodcastBrowse, ReportsAnUnreadableSettingsFileUnchanged) {
    // A directory in the file's place makes reading fail even for root, whom file permissions
    // would not stop. Unlike a missing or malformed file, this ends the call.
    fs::create_directories(home_->data_dir() / "config.json");
    auto r = browse({{"action", "recent"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to read config: ", 0), 0u) << r.value.dump();
}

// Fixes the order of the checks: the switched-off entry first, then the action and query, and the
// missing address last.
TEST_F(PodcastBrowse, NeedsTheEndpointSettingAfterTheGateAndTheRequestCheck) {
    testing::ScopedEnv unset{{"DRAVIK_PODCAST_MCP_ENDPOINT", std::nullopt}};
    // With the variable unset, podcast_endpoint may still name an address; the texts expected
    // below then do not apply.
    if (!podcast_endpoint().empty()) GTEST_SKIP() << "this build names an endpoint";
    const std::string text = "No podcast directory is set up: its address is given when the program is installed on this computer";
    EXPECT_EQ(browse({{"action", "recent"}}).value, text);
    EXPECT_EQ(browse({{"action", "bad"}}).value, kUnsupported);
    // An entry whose url is empty must not match the missing address.
    set_servers({{{"id", "x"}, {"url", "/"}, {"enabled", false}}});
    // The url "/" becomes empty once its slash is dropped and so equals the empty address. Without
    // a guard this unrelated entry would switch the directory off.
    EXPECT_EQ(browse({{"action", "recent"}}).value, text);
    // Matching by id needs no address, so the entry still refuses the call when none is set.
    set_servers({{{"id", "podcast-robot"}, {"enabled", false}}});
    EXPECT_EQ(browse({{"action", "recent"}}).value, kDisabled);
}

// The rows pin which rule wins when several could apply: the HTTP status before the body, an error
// before a result, and structuredContent before content.
TEST_F(PodcastBrowse, FollowsTheReplyRulesInOrder) {
    struct Case {
        std::string name;
        json reply;
        bool ok;
        json value;
    };
    const json image = {{"type", "image"}, {"data", "AAAA"}};
    // The mere presence of "error" fails the call, even when null, but isError must be the boolean
    // true. structuredContent also counts when null. In content, items without a text string are
    // skipped and the first text is parsed as JSON, so the fourth item gives {"a":[1]} and "2" is
    // ignored. The cap of 2000000 bytes is inclusive: the wrapper
    // {"result":{"structuredContent":""}} takes 35 of them, leaving 1999965 for the x's.
    const std::vector<Case> cases = {
        {"structured content", {{"json", {{"result", {{"structuredContent", {{"episodes", {1, 2}}}}}}}}},
         true, {{"episodes", {1, 2}}}},
        {"structured content null", {{"json", {{"result", {{"structuredContent", nullptr}}}}}}, true, nullptr},
        {"structured content wins over content",
         {{"json", {{"result", {{"structuredContent", 3}, {"content", {{{"text", "4"}}}}}}}}}, true, 3},
        {"first item without text",
         {{"json", {{"result", {{"content", {image, 7, {{"text", 5}}, {{"text", " {\"a\":[1]} "}}, {{"text", "2"}}}}}}}}},
         true, {{"a", {1}}}},
        {"text not json", {{"json", {{"result", {{"content", {{{"text", "not json"}}}}}}}}}, false,
         "Invalid podcast results"},
        {"no text", {{"json", {{"result", {{"content", {image}}}}}}}, false, "Missing podcast results"},
        {"content not a list", {{"json", {{"result", {{"content", "x"}}}}}}, false, "Missing podcast results"},
        {"no result", {{"json", {{"jsonrpc", "2.0"}, {"id", 1}}}}, false, "Missing podcast results"},
        {"document not an object", {{"json", {1, 2}}}, false, "Missing podcast results"},
        {"error beside a good result",
         {{"json", {{"error", {{"code", -1}}}, {"result", {{"structuredContent", 1}}}}}}, false, kNotCompleted},
        {"error null", {{"json", {{"error", nullptr}, {"result", {{"structuredContent", 1}}}}}}, false,
         kNotCompleted},
        {"isError true", {{"json", {{"result", {{"isError", true}, {"structuredContent", 1}}}}}}, false,
         kNotCompleted},
        {"isError text", {{"json", {{"result", {{"isError", "true"}, {"structuredContent", 1}}}}}}, true, 1},
        {"event stream",
         {{"headers", {{"content-type", "text/event-stream"}}},
          {"body", "event: message\ndata: {\"result\":{\"structuredContent\":1}}\n\n"}},
         false, "Invalid podcast response"},
        {"two documents", {{"body", "{} {}"}}, false, "Invalid podcast response"},
        {"empty body", {{"body", ""}}, false, "Invalid podcast response"},
        {"white space around", {{"body", "\n {\"result\":{\"structuredContent\":true}} \n"}}, true, true},
        {"301", {{"status", 301}, {"headers", {{"location", server_->endpoint()}}}}, false,
         "Podcast service returned 301 Moved Permanently. Please try again later."},
        {"404", {{"status", 404}, {"body", "{\"result\":{\"structuredContent\":1}}"}}, false,
         "Podcast service returned 404 Not Found. Please try again later."},
        {"no reason phrase", {{"status", 599}}, false,
         "Podcast service returned 599 <unknown status code>. Please try again later."},
        {"exactly the cap", {{"size", 2000000}}, true, std::string(2000000 - 35, 'x')},
        {"one byte over", {{"size", 2000001}}, false, "Podcast response is too large"},
        {"stalled body", {{"stall", true}}, false, "Incomplete podcast response"},
        {"stalled head", {{"delay_ms", 4000}}, false, kUnreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_replies({{"*", c.reply}});
        // Failed rows are drained too, since the server has received and recorded their requests
        // as well.
        auto r = browse_served({{"action", "recent"}});
        EXPECT_EQ(r.ok, c.ok);
        // A plain comparison keeps a mismatch in the two-million-character row from printing both
        // texts in full.
        if (r.value.is_string() && r.value.get<std::string>().size() > 200) {
            EXPECT_TRUE(r.value == c.value) << "a long text differs";
        } else {
            EXPECT_EQ(r.value, c.value);
        }
    }
}

TEST_F(PodcastBrowse, CannotReachAClosedPort) {
    // A port the fake no longer listens on: start and stop a throw-away one.
    std::string endpoint;
    {
        // The inner block ends the server before the call is made, so connecting to its former
        // port is refused. Only the copied address survives.
        FakeMcpServer gone;
        endpoint = gone.endpoint();
    }
    testing::ScopedEnv moved{{"DRAVIK_PODCAST_MCP_ENDPOINT", endpoint}};
    EXPECT_EQ(browse({{"action", "recent"}}).value, kUnreachable);
}

// As the exact bodies above show, requests carry the same JSON-RPC id 1, so the id cannot tell two
// replies apart. Mixed-up replies would show as swapped texts here.
TEST_F(PodcastBrowse, OverlappingCallsEachGetTheirOwnReply) {
    // Replies are keyed by action here. Holding back "recent" for 400 ms keeps it open while
    // "trending" is answered, and is well within the time limit.
    server_->set_replies({
        {"recent", {{"delay_ms", 400}, {"json", {{"result", {{"structuredContent", "recent"}}}}}}},
        {"trending", {{"json", {{"result", {{"content", {{{"text", "\"trending\""}}}}}}}}}},
    });
    // std::launch::async forces a thread of its own; a deferred call would run inside get() and
    // the two would not overlap.
    auto slow = std::async(std::launch::async, [&] { return browse({{"action", "recent"}}); });
    auto quick = std::async(std::launch::async, [&] { return browse({{"action", "trending"}}); });
    auto a = slow.get();
    auto b = quick.get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "recent");
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.value, "trending");
    // Both requests are taken off the queue, but their order is left open, as either thread may
    // connect first.
    EXPECT_FALSE(server_->next_request().is_null());
    EXPECT_FALSE(server_->next_request().is_null());
}

}  // namespace
}  // namespace qv::podcasts
