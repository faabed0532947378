#pragma once
// Shared by the heartbeat suites: the heartbeat commands through the router
// in an application of their own (its store, its recorded page events) over
// the recording fake backend, a stand-in bridge on 127.0.0.1, and workspace
// folders with a HEARTBEAT.md.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "platform/headless/headless_shell.hpp"
#include "tools/support/fake_reply.hpp"

namespace qv::heartbeat {
void register_commands(router::CommandTable&);
}

namespace qv::testing {

// Listens on 127.0.0.1 and sets DRAVIK_BRIDGE_PORT to its port on first use,
// before anything in the program reads the bridge port; answers every
// request with 200 and keeps it.
class FakeBridge {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    static FakeBridge& instance();
    std::vector<Request> requests();
    void clear();
    // Waits until `count` requests came, or the time is up.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::uint16_t port() const { return port_; }

  private:
    FakeBridge();
    void serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
};

// A folder with `text` as its HEARTBEAT.md (at `sub`, relative to the folder).
std::filesystem::path workspace_with(const std::string& text,
                                     const std::string& sub = "HEARTBEAT.md");

class HeartbeatTest : public FakeReplyTest {
  protected:
    HeartbeatTest() : FakeReplyTest(&heartbeat::register_commands) {
        app_.manage<heartbeat::HeartbeatStore>();
        app::set_current(&app_);
    }
    ~HeartbeatTest() override { app::set_current(nullptr); }
    void SetUp() override {
        FakeReplyTest::SetUp();
        std::filesystem::remove(fake_reply_dir() / "reply.txt.queue");
        FakeBridge::instance().clear();
    }
    void TearDown() override {
        // Heartbeat threads of this test end before the next one starts.
        (void)call("heartbeat_stop");
        wait_until([&] { return store().live_threads() == 0; }, std::chrono::seconds(5));
    }

    // The replies of the next one-shot runs, in order (see fake_reply_backend.js).
    void queue_replies(const Json& list) {
        write_file(fake_reply_dir() / "reply.txt.queue", list.dump());
    }
    // Through the router, as the page calls.
    Answer call(const std::string& name, Json args = Json::object());
    heartbeat::HeartbeatStore& store() { return app_.state<heartbeat::HeartbeatStore>(); }
    std::vector<std::pair<std::string, Json>> events(
        const std::string& name = "heartbeat-response") const;
    // Polls `done` every 10 ms until it holds or the time is up.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    platform::HeadlessShell shell_;
    app::App app_{shell_};
};

}  // namespace qv::testing
