#include "agents/agents_support.hpp"

#include <asio.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "app/runtime.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_notice.hpp"
#include "backend/spare_runtime.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qv::agents {
void register_commands(router::CommandTable& t);
}

namespace qv::testing {
namespace {

// The pools' threads end before the program does, so what libraries keep
// per thread (OpenSSL's random state) is given back rather than reported.
class JoinPools : public ::testing::Environment {
  public:
    void TearDown() override { runtime::shutdown(); }
};
// GoogleTest owns and deletes the environment. The pointer exists only so that its initialiser
// registers it before the tests run.
[[maybe_unused]] ::testing::Environment* const g_join_pools =
    ::testing::AddGlobalTestEnvironment(new JoinPools);

}  // namespace

// The io_context is never run, because only blocking calls are made on it. It must stay above the
// acceptor, which is built from it.
struct FakeBridge::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
};

FakeBridge& FakeBridge::instance() {
    // It is never deleted, because the detached thread keeps using the object until the process
    // ends.
    static FakeBridge* bridge = new FakeBridge;  // serves until the program ends
    return *bridge;
}

FakeBridge::FakeBridge() : impl_(std::make_shared<Impl>()) {
    using asio::ip::tcp;
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The port is published once the socket listens, so a client that connects before the thread
    // accepts waits in the backlog.
    platform::set_env("DRAVIK_BRIDGE_PORT", std::to_string(port_));
    impl_->thread = std::thread([this] { serve(); });
    impl_->thread.detach();
}

// Connections are taken one at a time, and nothing is written back. Each request ends when the
// client closes its side, so a connection left open holds up the ones after it.
void FakeBridge::serve() {
    for (;;) {
        asio::ip::tcp::socket socket(impl_->io);
        asio::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (ec) continue;
        std::string text;
        char buf[4096];
        for (;;) {
            std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (n) text.append(buf, n);
            if (ec) break;
        }
        Notice n;
        // The path lies between the first two spaces: "POST /admin/x HTTP/1.1" gives "/admin/x".
        auto sp1 = text.find(' ');
        auto sp2 = text.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos)
            n.path = text.substr(sp1 + 1, sp2 - sp1 - 1);
        auto body = text.find("\r\n\r\n");
        // Parsing without exceptions yields a discarded value for a bad body; a throw on this
        // thread would end the program.
        if (body != std::string::npos) n.body = Json::parse(text.substr(body + 4), nullptr, false);
        {
            std::lock_guard lock(mu_);
            notices_.push_back(std::move(n));
        }
        cv_.notify_all();
    }
}

std::vector<FakeBridge::Notice> FakeBridge::notices() {
    std::lock_guard lock(mu_);
    return notices_;
}

void FakeBridge::clear() {
    std::lock_guard lock(mu_);
    notices_.clear();
}

// Notices recorded since the last clear() count too, so this returns at once when enough have
// already come. More than `count` also satisfies it.
bool FakeBridge::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
}

AgentSandbox::AgentSandbox() {
    FakeBridge::instance().clear();
    backend::set_history_notifier([](const std::string& p, const std::string& t) {
        bridge::notify_bridge_history_updated(p, t);
    });
    env_.set("FAKE_PID_DIR", pids_.string());
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
}

AgentSandbox::~AgentSandbox() {
    backend::set_history_notifier(nullptr);
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(pids_, ec);
    std::filesystem::remove_all(runtime_, ec);
}

// The application holds on to the shell, so shell_ is declared first and destroyed last.
AgentHarness::AgentHarness(bool whole_table)
    : shell_(std::make_unique<platform::HeadlessShell>()),
      app_(std::make_unique<app::App>(*shell_)) {
    if (whole_table) {
        table_ = &router::command_table();
    } else {
        agents::register_commands(own_);
        table_ = &own_;
    }
}

AgentHarness::~AgentHarness() = default;

std::shared_ptr<std::promise<Reply>> AgentHarness::start(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    // The closure shares ownership of the promise, so a reply that comes after the caller gave up
    // still has somewhere to go. It must be called once only: a second set_value throws.
    c.reply = [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); };
    EXPECT_TRUE(router::route_command(*table_, app_.get(), std::move(c))) << name;
    return promise;
}

Reply AgentHarness::call(const std::string& name, Json args, std::chrono::milliseconds limit) {
    auto fut = start(name, std::move(args))->get_future();
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {false, "no answer"};
    }
    return fut.get();
}

std::vector<std::pair<std::string, Json>> AgentHarness::events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [name, payload] : shell_->events())
        out.emplace_back(name, Json::parse(payload));
    return out;
}

// Rescans the whole event list every 10 ms, so an event recorded before the call matches too. The
// deadline is tested after a scan, which gives even a zero limit one look.
bool AgentHarness::wait_event(const std::string& name, const std::string& topic,
                              const std::optional<std::string>& content,
                              std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& [n, p] : events()) {
            if (n != name || p.value("topicId", "") != topic) continue;
            if (!content || p.value("content", "") == *content) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Climbs from each process through its parents until it meets this one. With self 100, a child 200
// and its child 300, the walk 300, 200, 100 lists 300. The climb starts at the parent, so this
// process does not list itself.
std::vector<std::uint32_t> descendants_of_self() {
    std::map<std::uint32_t, std::uint32_t> parent;
    for (const auto& p : platform::process_snapshot()) parent[p.pid] = p.parent_pid;
    const std::uint32_t self = static_cast<std::uint32_t>(
        std::stoul(std::filesystem::read_symlink("/proc/self").string()));
    const auto spares = backend::spare_runtime_pids();
    std::vector<std::uint32_t> out;
    for (const auto& [pid, ppid] : parent) {
        if (std::find(spares.begin(), spares.end(), pid) != spares.end()) continue;
        // A snapshot may hold a loop of parents; a pid met twice ends the climb.
        std::set<std::uint32_t> seen;
        for (std::uint32_t p = ppid; p != 0 && seen.insert(p).second;) {
            if (p == self) {
                // The process may have ended since the snapshot was taken.
                if (process_alive(pid)) out.push_back(pid);
                break;
            }
            auto it = parent.find(p);
            if (it == parent.end()) break;
            p = it->second;
        }
    }
    return out;
}

}  // namespace qv::testing
