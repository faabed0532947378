#pragma once
// Helpers of the speech suites: MP3 fixtures made from an espeak-ng clip, a
// private Python whose edge_tts is the stand-in of fixtures/speech_python,
// a PulseAudio server with a null sink, and a headless application that
// keeps the page events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "backend/backend_fixtures.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process.hpp"
#include "tools/support/command_call.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// MP3 files spoken by espeak-ng and encoded by sox, made once per process.
// The short one lasts about a second, the long one several.
const std::filesystem::path& short_mp3();
const std::filesystem::path& long_mp3();
const std::filesystem::path& tiny_mp3();

// Everything a speech test stands in: a fresh HOME, a private runtime
// folder, a resource folder with bundled-python/bin/python3 (with the
// stand-in edge_tts or without any), and the stand-in's variables.
class SpeechSandbox {
  public:
    explicit SpeechSandbox(bool with_module = true);
    ~SpeechSandbox();
    SpeechSandbox(const SpeechSandbox&) = delete;
    SpeechSandbox& operator=(const SpeechSandbox&) = delete;

    const TempHome& home() const { return home_; }
    ScopedEnv& env() { return env_; }
    // The argument lists edge_tts was run with, in order.
    std::vector<std::vector<std::string>> edge_runs() const;
    // Names in the private speech folder.
    std::vector<std::string> speech_files() const;
    std::filesystem::path speech_folder() const;
    void write_config(const nlohmann::json& config) const;

  private:
    TempHome home_;
    std::filesystem::path root_;
    ScopedEnv env_;
};

// A PulseAudio server of this test with a null sink "qv_null", made the
// default server of this process and its children.
class NullSink {
  public:
    NullSink();
    ~NullSink();
    // Records the sink's monitor until stop_recording(); the peak sample after.
    void start_recording();
    int stop_recording();

  private:
    std::filesystem::path dir_;
    platform::Child server_;
    platform::Child recorder_;
    ScopedEnv env_;
};

// The program's whole command table with a headless application that is the
// current one and keeps every event.
class SpeechApp {
  public:
    SpeechApp();
    ~SpeechApp();
    CommandReply call(const std::string& name, nlohmann::json args = nlohmann::json::object());
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    // Waits until the event with that payload has come `count` times.
    bool wait_event(const std::string& name, const nlohmann::json& payload, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    app::App* app() { return app_.get(); }

  private:
    std::unique_ptr<platform::HeadlessShell> shell_;
    std::unique_ptr<app::App> app_;
};


// Polls `f` every 10 ms until it is true or the limit passes.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Our child processes whose command name (comm) is `name`.
std::vector<std::uint32_t> children_named(const std::string& name);

}  // namespace qv::testing
