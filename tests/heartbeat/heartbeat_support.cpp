/*
 * Runs a small HTTP server inside the test program and drives heartbeat commands through the
 * router. The first `instance()` call opens the listener, publishes its port in the environment
 * and starts a thread that takes one connection at a time. That thread shares the request list
 * with the tests under `mu_` and signals `cv_` after each addition. `call` turns the router's
 * reply callback into a blocking result, while `wait_until` polls for effects that have no
 * callback.
 */
#include "heartbeat/heartbeat_support.hpp"

#include <asio.hpp>
#include <thread>

#include "app/router.hpp"
#include "platform/env.hpp"

namespace qv::testing {

struct FakeBridge::Impl {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

FakeBridge& FakeBridge::instance() {
    // Never destroyed: its thread serves until the program ends.
    static FakeBridge* bridge = new FakeBridge();
    return *bridge;
}

FakeBridge::FakeBridge() : impl_(std::make_unique<Impl>()) {
    using asio::ip::tcp;
    // Port 0 lets the system pick a free port, so the real number can be read only after `bind`.
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    platform::set_env("DRAVIK_BRIDGE_PORT", std::to_string(port_));
    // Started last: the thread uses the acceptor at once, and `port_` is already set by then.
    std::thread([this] { serve(); }).detach();
}

void FakeBridge::serve() {
    for (;;) {
        asio::ip::tcp::socket sock(impl_->io);
        asio::error_code ec;
        impl_->acceptor.accept(sock, ec);
        if (ec) continue;
        asio::streambuf buf;
        asio::read_until(sock, buf, "\r\n\r\n", ec);
        if (ec) continue;
        std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        const auto head_end = all.find("\r\n\r\n");
        Request r;
        std::istringstream head(all.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> r.method >> r.path;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            // A value that is empty or all blanks gives npos here, which erases the whole string.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        // `read_until` may read past the blank line, and those bytes already belong to the body.
        // With a Content-Length of 10 and 4 bytes here, the loop below reads the other 6.
        r.body = all.substr(head_end + 4);
        const std::size_t length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (r.body.size() < length) {
            char chunk[4096];
            std::size_t n = sock.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            r.body.append(chunk, n);
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        asio::write(sock, asio::buffer(answer), ec);
        sock.close(ec);
        {
            // The request is stored after the answer went out, so a client can have its reply
            // before `requests()` shows the call. Tests use `wait_for` to close that gap.
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(r));
        }
        cv_.notify_all();
    }
}

std::vector<FakeBridge::Request> FakeBridge::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeBridge::clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

bool FakeBridge::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Counts everything since the last `clear`, not just new arrivals; requests already stored
    // satisfy it without waiting.
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::filesystem::path workspace_with(const std::string& text, const std::string& sub) {
    auto dir = make_temp_dir("qv-heartbeat-ws-");
    std::filesystem::create_directories((dir / sub).parent_path());
    write_file(dir / sub, text);
    return dir;
}

HeartbeatTest::Answer HeartbeatTest::call(const std::string& name, Json args) {
    // Shared, because the reply callback holds it too and must be copyable. A second reply would
    // throw from `set_value`.
    auto promise = std::make_shared<std::promise<Answer>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); };
    EXPECT_TRUE(router::route_command(table_, &app_, std::move(c))) << name;
    return promise->get_future().get();
}

std::vector<std::pair<std::string, nlohmann::json>> HeartbeatTest::events(
    const std::string& name) const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [event, payload] : shell_.events())
        if (event == name) out.emplace_back(event, Json::parse(payload));
    return out;
}

bool HeartbeatTest::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so even a limit of zero checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qv::testing
