// The tunnel against a fake tunnel program: quick and named starts, the
// address capture, failures, the watchdog, the managed case and the download
// check.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge/bridge_support.hpp"
#include "app/router.hpp"
#include "backend/backend_fixtures.hpp"
#include "backend/tunnel.hpp"
#include "platform/credential_store.hpp"
#include "settings/store.hpp"
#include "tools/support/command_call.hpp"

namespace qv::bridge {
void register_commands(router::CommandTable& t);
}

namespace qv {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kFake = (std::string(QV_SOURCE_DIR) + "/tests/tools/fake_tunnel.sh");

// A missing file gives an empty list, so a test can check that nothing was started before the fake
// has ever made its log.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    std::istringstream in(testing::read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

using bridge_testing::eventually;
using bridge_testing::pid_alive;

// Gives each test its own home, a credential store in memory and a PATH on which cloudflared is
// the fake script. The FAKE_TUNNEL_ variables tell the script how to behave and where to leave its
// traces. The tunnel itself is state of the module, not of the fixture, so TearDown has to stop
// it.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::set_credential_store(platform::make_memory_credential_store());
        env_.set("APPDATA", (home_.path() / "appdata").string());
        // With ProgramData unset no desktop.json is found, so the tests start the program
        // themselves instead of getting the externally managed answer.
        env_.set("ProgramData", std::nullopt);
        env_.set("FAKE_TUNNEL_LOG", (home_.path() / "fake.log").string());
        env_.set("FAKE_TUNNEL_DRAINED", (home_.path() / "drained").string());
        env_.set("FAKE_TUNNEL_MODE", "quick");
        fs::create_directories(bin_);
        fs::create_symlink(kFake, bin_ / "cloudflared");
        // The fake's folder comes first, so it wins over a cloudflared installed on the machine.
        env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
    }
    void TearDown() override {
        // Stop the program while the temporary home and the environment still exist; both are
        // members and go away only after TearDown.
        tunnel::stop_tunnel_process();
        platform::set_credential_store(nullptr);
    }
    std::vector<std::string> starts() { return lines_of(home_.path() / "fake.log"); }
    // A log line begins with the process id, and stoul stops at the blank after it. Call this only
    // after a start, since back() needs at least one line.
    std::uint32_t last_pid() { return std::stoul(starts().back()); }
    fs::path url_file() { return home_.data_dir() / "tunnel-url.txt"; }
    Json config() { return *settings::load_config_value(); }

    testing::TempHome home_;
    testing::ScopedEnv env_;
    // Built from home_, so it must stay declared after it.
    fs::path bin_ = home_.path() / "bin";
};

// Follows one quick tunnel through its life: start, address capture, a repeated start, and a stop
// that clears both the saved address and the state.
TEST_F(TunnelTest, QuickTunnelAddressIsCapturedSavedAndStopped) {
    auto r = tunnel::start_tunnel();
    ASSERT_TRUE(r) << r.error();
    const std::string url = (*r)["url"];
    // The fake puts its own process id in the address, so a match proves that the address came
    // from this very process and not from an older file.
    EXPECT_EQ(url, "https://fake-" + std::to_string(last_pid()) + ".trycloudflare.com");
    EXPECT_EQ((*r)["running"], true);
    // The whole file is compared, so it holds the bare address without a line end.
    EXPECT_EQ(testing::read_file(url_file()), url);
    EXPECT_EQ(config()["cloudflareTunnelAutoStart"], true);
    EXPECT_NE(starts().back().find(" tunnel --url http://localhost:"), std::string::npos) << starts().back();
    EXPECT_NE(starts().back().find("--no-autoupdate token="), std::string::npos);
    // The readers keep draining after the capture, so the program is never stalled.
    EXPECT_TRUE(eventually([&] { return fs::exists(home_.path() / "drained"); }));

    EXPECT_EQ(tunnel::tunnel_state(), Json({{"running", true}, {"url", url}}));
    // A second start starts nothing.
    EXPECT_EQ(*tunnel::start_tunnel(), Json({{"running", true}, {"url", url}}));
    // The log gets a line per start, so one line means that the second call reused the running
    // tunnel.
    EXPECT_EQ(starts().size(), 1u);

    const auto pid = last_pid();
    tunnel::stop_tunnel_process();
    // There is no waiting here, so the stop must not return before the process is gone.
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_FALSE(fs::exists(url_file()));
    EXPECT_EQ(tunnel::tunnel_state(), Json({{"running", false}, {"url", ""}}));
}

TEST_F(TunnelTest, FailuresExplainThemselves) {
    struct Case {
        const char* mode;
        std::string error;
    } cases[] = {
        {"fail", "Cloudflare tunnel failed to start: ERR line 5 | ERR line 6 | ERR line 7 | ERR line 8 | "
                 "ERR line 9 | ERR line 10"},
        {"silent", "Cloudflare tunnel failed to start — the trycloudflare.com service may be temporarily "
                   "unavailable. Try again later."},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_TUNNEL_MODE", c.mode);
        auto r = tunnel::start_tunnel();
        ASSERT_FALSE(r) << c.mode;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(url_file()));
        EXPECT_EQ(tunnel::tunnel_state()["running"], false);
        // Auto-connect stays on, so the watchdog retries.
        EXPECT_EQ(config()["cloudflareTunnelAutoStart"], true);
    }
}

// The mode is read before a program is launched, so neither a log line nor an address file may
// appear.
TEST_F(TunnelTest, ClientOnlyRuntimeModeStartsNoTunnel) {
    fs::create_directories(home_.data_dir());
    testing::write_file(home_.data_dir() / "runtime-mode.json",
                        R"({"version":1,"mode":"client-only"})");
    auto r = tunnel::start_tunnel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This device is a remote client; local server workers are disabled");
    EXPECT_TRUE(starts().empty());
    EXPECT_FALSE(fs::exists(url_file()));
}

// A stored token turns the start into a named one. A named tunnel does not take its address from
// the program's output but from the settings, so a start without a saved address is refused before
// the program runs.
TEST_F(TunnelTest, NamedTunnelUsesTheTokenAndTheSavedAddress) {
    env_.set("FAKE_TUNNEL_MODE", "named");
    ASSERT_TRUE(platform::credential_store()->write("quorvel", "cloudflare_tunnel_token", "  tok  "));
    auto missing = tunnel::start_tunnel();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Named tunnel is configured but no public URL is saved.", 0), 0u);
    EXPECT_TRUE(starts().empty());

    ASSERT_TRUE(settings::save_config_value(Json{{"cloudflareTunnelPublicUrl", " companion.test "}}));
    auto r = tunnel::start_tunnel();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["url"], "https://companion.test");
    EXPECT_EQ(testing::read_file(url_file()), "https://companion.test");
    // Cutting at the first blank drops the process id. The rest shows that the arguments are just
    // "tunnel run", with no token text in the line, and that the fake did receive a token.
    EXPECT_EQ(starts().back().substr(starts().back().find(' ') + 1), "tunnel run token=set");
}

// Calls the watchdog's pass directly instead of waiting for a timer, once with auto-connect off
// and once after the tunnel was killed from outside.
TEST_F(TunnelTest, WatchdogRestartsATunnelThatDied) {
    tunnel::tunnel_watchdog_pass();  // auto-connect off: nothing
    EXPECT_TRUE(starts().empty());
    ASSERT_TRUE(tunnel::start_tunnel());
    const auto first = last_pid();
    ASSERT_TRUE(platform::kill_process_tree(first));
    // The death is noticed in the background, so wait until the state has turned before the pass
    // looks at it.
    EXPECT_TRUE(eventually([&] { return tunnel::tunnel_state()["running"] == false; }));
    tunnel::tunnel_watchdog_pass();
    // The second log line must be there as soon as the pass returns, so the restart happens within
    // the pass.
    ASSERT_EQ(starts().size(), 2u);
    EXPECT_NE(last_pid(), first);
    EXPECT_EQ(tunnel::tunnel_state()["running"], true);
}

// A believed desktop.json means that something else runs the tunnel. The start then answers with
// the address from that file and launches no program.
TEST_F(TunnelTest, ManagedExternallyStartsNothing) {
    const fs::path control = home_.path() / "pd" / "Quorvel" / "Connections" / "control";
    fs::create_directories(control);
    // Mode and owner count here as in the trust test, so folder and file are set to owner-only
    // whatever the umask is.
    fs::permissions(control, fs::perms::owner_all);
    env_.set("ProgramData", (home_.path() / "pd").string());
    // Two byte-order marks stand before the JSON, and the reader has to get past both of them.
    testing::write_file(control / "desktop.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"mobilePublicUrl\":\"https://m.test\"}");
    fs::permissions(control / "desktop.json", fs::perms::owner_read | fs::perms::owner_write);

    auto r = tunnel::start_tunnel();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json({{"running", true}, {"url", "https://m.test"}, {"managedExternally", true}}));
    // In place of a process, the start leaves its wish in mobile.json, next to desktop.json.
    EXPECT_EQ(testing::read_file(control / "mobile.json"), R"({"enabled":true})");
    EXPECT_TRUE(starts().empty());
    // The state also says that the far end was not verified, which the answer of the start leaves
    // out.
    EXPECT_EQ(tunnel::tunnel_state(), Json({{"running", true}, {"url", "https://m.test"},
                                            {"managedExternally", true}, {"remoteHealth", "unverified"}}));

    // A file other users may change is not believed.
    fs::permissions(control / "desktop.json", fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(tunnel::read_mobile_public_url());
}

// Serves one file over plain HTTP on 127.0.0.1, once per connection.
class FileServer {
  public:
    // The acceptor is already bound and listening when this body runs, so the port is known before
    // the thread starts and a client can connect at once. Connections are served one after another
    // on that thread.
    explicit FileServer(std::string body) : body_(std::move(body)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                asio::ip::tcp::socket s(io_);
                asio::error_code ec;
                acceptor_.accept(s, ec);
                // The destructor's own connection ends up here too, and the flag tells it from a
                // real request.
                if (ec || stop_) return;
                asio::streambuf req;
                asio::read_until(s, req, "\r\n\r\n", ec);
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                   "\r\nConnection: close\r\n\r\n";
                // The error is taken and ignored, so a client that hangs up early neither throws
                // in the thread nor ends the loop.
                asio::write(s, asio::buffer(head + body_), ec);
            }
        });
    }
    // The thread sits in a blocking accept and would not see the flag by itself. Set the flag
    // first, then connect once to wake it, then join; a std::thread destroyed while still joinable
    // ends the whole program.
    ~FileServer() {
        stop_ = true;
        asio::error_code ec;
        asio::ip::tcp::socket s(io_);
        s.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cloudflared"; }

  private:
    std::string body_;
    asio::io_context io_;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. It uses io_, which
    // must stay declared before it.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::uint16_t port_ = 0;
    // Written by the test's thread and read by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Without a digest, or with a wrong one, the download fails and leaves nothing on disk. With the
// right one the program is saved and can be started, and the digest is checked again at each
// start.
TEST_F(TunnelTest, DownloadIsCheckedAgainstThePinnedDigest) {
    const std::string program = testing::read_file(kFake);
    FileServer server(program);
    const fs::path target = tunnel::downloaded_program_path();

    struct Case {
        std::string digest;
        bool ok;
        std::string error_start;
    } cases[] = {
        {"", false, "Download failed: No SHA-256 of the tunnel program is pinned"},
        {std::string(64, '0'), false, "Download failed: The tunnel program's SHA-256 is "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(settings::save_config_value(
            Json{{"cloudflaredDownloadUrl", server.url()}, {"cloudflaredSha256", c.digest}}));
        auto r = tunnel::tunnel_download();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
        EXPECT_FALSE(fs::exists(target));
        // Counts what is in the folder, so a partial file under another name would be caught too.
        // The folder itself must exist, because directory_iterator throws on a missing one.
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 0);
    }

    // The right digest: saved, then run; a changed file is refused at the next start.
    auto sum = testing::run_program({"sha256sum", kFake.string()});
    // sha256sum prints the digest first and the file name after it; 32 bytes make 64 hex digits.
    const std::string digest = sum.out.substr(0, 64);
    ASSERT_TRUE(settings::save_config_value(
        Json{{"cloudflaredDownloadUrl", server.url()}, {"cloudflaredSha256", digest}}));
    auto saved = tunnel::tunnel_download();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["path"], target.string());
    // Take the fake off the PATH, so that the start has to use the downloaded copy.
    fs::remove(bin_ / "cloudflared");
    auto started = tunnel::start_tunnel();
    ASSERT_TRUE(started) << started.error();
    tunnel::stop_tunnel_process();

    // An added comment line leaves the script runnable, so the refusal can only come from the
    // changed digest.
    testing::write_file(target, program + "\n# changed\n");
    auto refused = tunnel::start_tunnel();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Refusing to start the downloaded tunnel program: ", 0), 0u);
}

// Checks the helpers that work on text alone, with no program running.
TEST(TunnelText, CaptureNormalizeAndDetail) {
    struct Capture {
        std::string line;
        std::optional<std::string> url;
    } captures[] = {
        {"INF |  https://a-b.trycloudflare.com  |", "https://a-b.trycloudflare.com"},
        {"x https://a.trycloudflare.com/path?q=1\tmore", "https://a.trycloudflare.com/path?q=1"},
        {"https://other.test then https://a.trycloudflare.com", std::nullopt},
        {"https://id.cfargotunnel.com", "https://id.cfargotunnel.com"},
        {"http://a.trycloudflare.com", std::nullopt},
        {"no address", std::nullopt},
    };
    // Only the first https address in a line is looked at: the row with other.test gives nothing
    // although a matching address follows. The address ends at a blank or a tab, and its path and
    // query are kept.
    for (const auto& c : captures) EXPECT_EQ(tunnel::capture_url(c.line), c.url) << c.line;

    struct Norm {
        const char* in;
        const char* out;
    } norms[] = {{"http://x", "http://x"}, {"x.test", "https://x.test"}, {"  https://x  ", "https://x"},
                 {"   ", ""},             {"HTTPS://x", "https://HTTPS://x"}};
    for (const auto& n : norms) EXPECT_EQ(tunnel::normalize_public_url(n.in), n.out) << n.in;

    EXPECT_EQ(tunnel::failure_detail(""), "");
    // An empty line in the middle stays as an empty item, while the final line end adds none.
    EXPECT_EQ(tunnel::failure_detail("a\n\nb\n"), "a |  | b");
    // Of eight lines the last six are kept, so 1 and 2 are dropped.
    EXPECT_EQ(tunnel::failure_detail("1\n2\n3\n4\n5\n6\n7\n8\n"), "3 | 4 | 5 | 6 | 7 | 8");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The tunnel's commands through the router.
class TunnelCommandsTest : public TunnelTest {
  protected:
    // The base set-up must run first, as the commands work on the home and environment it
    // prepares. They go into this test's own table.
    void SetUp() override {
        TunnelTest::SetUp();
        bridge::register_commands(table_);
    }
    // A failure comes back as false with the error sentence in the same Json, so tests compare one
    // pair for either outcome. A name that the table does not know fails the test here.
    std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
        bool routed = false;
        auto r = testing::call_command(table_, name, std::move(args), &routed);
        EXPECT_TRUE(routed);
        return {r.ok, std::move(r.value)};
    }
    router::CommandTable table_;
};

// Walks through the named tunnel's settings, then the program check, then a stop, all as the page
// would call them.
TEST_F(TunnelCommandsTest, NamedSettingsCheckAndStop) {
    auto blank = call("tunnel_save_named_token", {{"token", "   "}});
    EXPECT_EQ(blank, std::make_pair(false, Json("Token is empty. Paste the Cloudflare tunnel token from the dashboard.")));
    auto saved = call("tunnel_save_named_token", {{"token", "  tok  "}});
    ASSERT_TRUE(saved.first) << saved.second;
    EXPECT_EQ(saved.second["hasToken"], true);
    // The first star opens the result of the read, the second the optional token. The blanks
    // around it are gone before it is stored.
    EXPECT_EQ(**platform::credential_store()->read("quorvel", "cloudflare_tunnel_token"), "tok");
    EXPECT_EQ(call("tunnel_clear_named_token").second["hasToken"], false);
    // Clearing again with nothing stored gives the same answer.
    EXPECT_EQ(call("tunnel_clear_named_token").second["hasToken"], false);

    auto url = call("tunnel_save_named_public_url", {{"publicUrl", "host.test"}});
    EXPECT_EQ(url.second["publicUrl"], "https://host.test");
    // A blank address is accepted and empties the setting; it is not an error like the blank
    // token.
    EXPECT_EQ(call("tunnel_save_named_public_url", {{"publicUrl", "  "}}).second["publicUrl"], "");

    EXPECT_EQ(call("tunnel_check").second, Json({{"found", true}, {"path", (bin_ / "cloudflared").string()}}));
    // Now no folder on the PATH holds the fake, and nothing has been downloaded either.
    env_.set("PATH", "/usr/bin:/bin");
    EXPECT_EQ(call("tunnel_check").second, Json({{"found", false}}));
    EXPECT_EQ(call("tunnel_start"), std::make_pair(false, Json("cloudflared not found — use tunnel_download first")));
    // Auto-connect is switched on even though the start failed.
    EXPECT_EQ(config()["cloudflareTunnelAutoStart"], true);

    // An address file with no tunnel running, as an earlier run could leave it. The stop must
    // still remove it and turn auto-connect off.
    testing::write_file(url_file(), "https://old");
    EXPECT_EQ(call("tunnel_stop"), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(config()["cloudflareTunnelAutoStart"], false);
    EXPECT_FALSE(fs::exists(url_file()));
}

}  // namespace
}  // namespace qv
