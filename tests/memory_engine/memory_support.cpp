/*
 * Gives each test a private home, a loopback port of its own and a scratch folder, and runs
 * commands through the real command table. The port ties the parts together: it goes into the
 * environment, the fake server listens on it, and leftover servers are found by it at the end.
 * Plain tests call a command and get its reply directly, while the application fixture hands the
 * router a promise, so a test can watch events before the answer arrives. Setup goes from the home
 * to the application and teardown runs the other way.
 */
#include "memory_engine/memory_support.hpp"

#include <fstream>
#include <sstream>

#include <asio/ip/tcp.hpp>

#include "app/command.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/env.hpp"

namespace qv::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The pools' threads end before the program does, so what OpenSSL keeps per
// thread for the HTTP client is given back rather than reported as lost.
class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { runtime::shutdown(); }
};
// Exists for its initializer, which registers the environment before main runs the tests.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);
}  // namespace

std::uint16_t free_loopback_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The socket closes on return, so a server can then
    // bind the number.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

FakeOllamaServer::FakeOllamaServer(std::uint16_t port) {
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"), "--host",
              "127.0.0.1:" + std::to_string(port)};
    // The server gets the environment as it is now, so a test sets variables such as
    // FAKE_OLLAMA_PULL_GATE before constructing it.
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::inherit();
    auto child = platform::spawn(o);
    // ready_ stays false and child_ invalid, so the destructor has nothing to end.
    if (!child) return;
    child_ = std::move(*child);
    out_ = child_.take_std_out();
    // The first line of output is taken as the sign that the server is up. No line within 20
    // seconds, or an empty one, leaves it not ready.
    auto line = out_.read_line(platform::deadline_after(20s));
    ready_ = line && !line->data.empty();
}

FakeOllamaServer::~FakeOllamaServer() {
    if (child_.valid()) {
        (void)child_.kill();
        (void)child_.wait();
    }
}

void MemoryEngineTest::SetUp() {
    home_.emplace();
    port_ = free_loopback_port();
    work_ = make_temp_dir("qv-memory-");
    record_ = work_ / "record.txt";
    env_.set("QV_TEST_OLLAMA_PORT", std::to_string(port_));
    env_.set("FAKE_OLLAMA_SERVER_JS", (std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama_server.js"));
    env_.set("FAKE_OLLAMA_RECORD", record_.string());
    // Values from the developer's shell or an earlier test would change what the fakes do, so each
    // test starts without them.
    for (const char* name : {"OLLAMA_MODELS", "OLLAMA_HOST", "FAKE_OLLAMA_VERSION",
                             "FAKE_OLLAMA_SERVE", "FAKE_OLLAMA_RM_EXIT", "FAKE_OLLAMA_RM_STDERR",
                             "FAKE_OLLAMA_TAGS_BODY", "FAKE_OLLAMA_TAGS_STATUS",
                             "FAKE_OLLAMA_PULL_GATE"})
        env_.unset(name);
}

void MemoryEngineTest::TearDown() {
    // Servers started by the engine start outlive the command on purpose.
    for (auto pid : fake_server_pids()) (void)platform::kill_process_tree(pid, 5s);
    // Comes after the servers are killed, as they could still write here. The error code keeps a
    // failed removal from throwing.
    std::error_code ec;
    fs::remove_all(work_, ec);
    home_.reset();
}

fs::path MemoryEngineTest::install_fake_ollama(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path target = dir / name;
    fs::copy_file((std::string(QV_SOURCE_DIR) + "/tests/tools/fake_ollama.sh"), target,
                  fs::copy_options::overwrite_existing);
    // Lets the copy run whatever mode the script has in the source tree.
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    return target;
}

fs::path MemoryEngineTest::put_fake_on_path() {
    const fs::path bin = work_ / "bin";
    install_fake_ollama(bin);
    env_.set("PATH", bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    return bin;
}

std::vector<std::uint32_t> MemoryEngineTest::fake_server_pids() const {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::uint32_t> out;
    for (const auto& p : platform::process_snapshot()) {
        const auto& argv = p.command_line;
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "--host" && argv[i + 1] == host &&
                argv[0].find("node") != std::string::npos) {
                out.push_back(p.pid);
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> MemoryEngineTest::record_lines() const {
    std::vector<std::string> lines;
    // A record not yet written simply gives no lines.
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

CommandReply MemoryEngineTest::call(const std::string& name, nlohmann::json args) {
    bool routed = false;
    auto reply = call_command(router::command_table(), name, std::move(args), &routed);
    EXPECT_TRUE(routed) << name;
    return reply;
}

std::string MemoryEngineTest::call_error(const std::string& name, nlohmann::json args) {
    auto reply = call(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << " answered " << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

void MemoryAppTest::SetUp() {
    MemoryEngineTest::SetUp();
    // The shell comes before the application, which refers to it, and both come after the base
    // setup so that they start in the private home.
    shell_ = std::make_unique<platform::HeadlessShell>();
    app_ = std::make_unique<app::App>(*shell_);
}

void MemoryAppTest::TearDown() {
    app_.reset();
    shell_.reset();
    MemoryEngineTest::TearDown();
}

std::future<CommandReply> MemoryAppTest::start(const std::string& name, nlohmann::json args) {
    // Shared because the callback outlives this function and a promise cannot be copied. A second
    // answer to the same call would throw from set_value.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, nlohmann::json value) {
        promise->set_value({ok, std::move(value)});
    };
    EXPECT_TRUE(router::route_command(router::command_table(), app_.get(), std::move(c)));
    return promise->get_future();
}

CommandReply MemoryAppTest::run(const std::string& name, nlohmann::json args) {
    auto f = start(name, std::move(args));
    if (f.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {false, "no answer"};
    }
    return f.get();
}

std::vector<nlohmann::json> MemoryAppTest::events_named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : shell_->events())
        if (event == name) out.push_back(nlohmann::json::parse(payload));
    return out;
}

}  // namespace qv::testing
