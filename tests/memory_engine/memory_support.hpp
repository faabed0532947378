#pragma once
// Fixtures of the memory-engine suites: a private HOME, a port of our own for
// the model server, the fake engine program installed as `ollama`, and the
// fake model server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// A loopback port that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

// tests/tools/fake_ollama_server.js on 127.0.0.1:port.
class FakeOllamaServer {
  public:
    explicit FakeOllamaServer(std::uint16_t port);
    ~FakeOllamaServer();
    FakeOllamaServer(const FakeOllamaServer&) = delete;
    FakeOllamaServer& operator=(const FakeOllamaServer&) = delete;
    bool ready() const { return ready_; }

  private:
    platform::Child child_;
    platform::PipeReader out_;
    bool ready_ = false;
};

class MemoryEngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The fake engine program as `name` in `dir` (made when missing).
    static std::filesystem::path install_fake_ollama(const std::filesystem::path& dir,
                                                     const std::string& name = "ollama");
    // bin/ with the fake engine, put first on PATH.
    std::filesystem::path put_fake_on_path();
    // Processes of the fake server listening on our port, from /proc.
    std::vector<std::uint32_t> fake_server_pids() const;
    // Lines of the fake engine's record.
    std::vector<std::string> record_lines() const;

    CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object());
    // The error text of a failed call (and a test failure when it succeeded).
    std::string call_error(const std::string& name, nlohmann::json args = nlohmann::json::object());
    std::filesystem::path engine_dir() const { return home_->data_dir() / "ollama"; }

    std::optional<TempHome> home_;
    ScopedEnv env_;
    std::uint16_t port_ = 0;
    std::filesystem::path work_;
    std::filesystem::path record_;
};

// The same with an application handle on a headless shell, for commands that
// send events to the page.
class MemoryAppTest : public MemoryEngineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Routes the command; the future holds its answer.
    std::future<CommandReply> start(const std::string& name, nlohmann::json args);
    // Waits for the answer (a test failure after a minute).
    CommandReply run(const std::string& name, nlohmann::json args);
    // Payloads of the events named `name` so far, in order.
    std::vector<nlohmann::json> events_named(const std::string& name) const;

    std::unique_ptr<platform::HeadlessShell> shell_;
    std::unique_ptr<app::App> app_;
};

}  // namespace qv::testing
