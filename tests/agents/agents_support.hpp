#pragma once
// Shared by the agent suites: the real router with the agent commands and a
// headless application that records the page events, a stand-in bridge that
// counts the admin notices it receives, and looks at /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/router.hpp"
#include "backend/backend_fixtures.hpp"
#include "platform/headless/headless_shell.hpp"

namespace qv::testing {

using Json = nlohmann::json;

inline std::filesystem::path fake_agent_bundle() {
    return (std::string(QV_SOURCE_DIR) + "/tests/agents/fixtures/fake_agent_bundle.js");
}

// Listens on 127.0.0.1 at DRAVIK_BRIDGE_PORT, which it sets on first use
// (before anything reads the bridge port), and records each request's path
// and body.
class FakeBridge {
  public:
    struct Notice {
        std::string path;
        Json body;
    };
    static FakeBridge& instance();
    std::vector<Notice> notices();
    void clear();
    // Waits until `count` notices came, or the time is up.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::uint16_t port() const { return port_; }

  private:
    FakeBridge();
    void serve();
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Notice> notices_;
};

// What every agent test stands in: a folder that collects the pids the
// stand-ins leave (FAKE_PID_DIR), a private runtime folder for staging, and
// the bridge notices going to the FakeBridge.
class AgentSandbox {
  public:
    AgentSandbox();
    ~AgentSandbox();
    const std::filesystem::path& pids() const { return pids_; }
    const std::filesystem::path& runtime() const { return runtime_; }
    ScopedEnv& env() { return env_; }

  private:
    std::filesystem::path pids_ = make_temp_dir("qv-agent-pids-");
    std::filesystem::path runtime_ = make_temp_dir("qv-agent-xdg-");
    ScopedEnv env_;
};

struct Reply {
    bool ok = false;
    Json value;
};

// A command table with the agent commands (or the program's whole table)
// and an application whose page events are kept.
class AgentHarness {
  public:
    explicit AgentHarness(bool whole_table = false);
    ~AgentHarness();
    // Calls and waits for the answer.
    Reply call(const std::string& name, Json args,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Calls without waiting; `get()` the future later.
    std::shared_ptr<std::promise<Reply>> start(const std::string& name, Json args);
    std::vector<std::pair<std::string, Json>> events() const;
    // Waits until an event of that name carries `topic` (and `content`, when given).
    bool wait_event(const std::string& name, const std::string& topic,
                    const std::optional<std::string>& content = std::nullopt,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    std::unique_ptr<platform::HeadlessShell> shell_;
    std::unique_ptr<app::App> app_;
    router::CommandTable own_;
    const router::CommandTable* table_;
};

// The live processes whose parent chain reaches this test program, but the
// spare runtime kept for the next one-shot run.
std::vector<std::uint32_t> descendants_of_self();

}  // namespace qv::testing
