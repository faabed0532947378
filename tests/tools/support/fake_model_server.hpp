#pragma once
// tests/tools/fake_llm_server.js (or another fake that prints its port as
// its first line, such as fake_ollama_server.js) for the length of a test:
// started on an ephemeral port of 127.0.0.1, killed when this goes.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace qv::testing {

struct FakeServerScript {
    std::string path = QV_SOURCE_DIR "/tests/tools/fake_llm_server.js";
    // Variables set for the fake beside ours.
    std::vector<std::pair<std::string, std::string>> env = {};
};

class FakeModelServer {
  public:
    explicit FakeModelServer(std::vector<std::string> extra_args = {}, FakeServerScript script = {}) {
        platform::SpawnOptions o;
        o.program = "node";
        o.args = {script.path};
        o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
        o.env = platform::current_environment();
        for (const auto& [name, value] : script.env) platform::env_set(o.env, name, value);
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(o);
        if (!child) {
            error_ = child.error();
            return;
        }
        child_ = std::move(*child);
        out_ = child_.take_std_out();
        auto line = out_.read_line(platform::deadline_after(std::chrono::seconds(20)));
        if (!line || line->data.empty()) {
            error_ = "the fake model server did not print its port";
            return;
        }
        port_ = std::stoi(line->data);
    }
    ~FakeModelServer() {
        if (child_.valid()) {
            (void)child_.kill();
            (void)child_.wait();
        }
    }
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base_url() const { return origin() + "/v1"; }

  private:
    platform::Child child_;
    platform::PipeReader out_;
    int port_ = 0;
    std::string error_;
};

}  // namespace qv::testing
