#pragma once
// tests/tools/fake_llm_server.js (or another fake that prints its port as
// its first line, such as fake_ollama_server.js) for the length of a test:
// started on an ephemeral port of 127.0.0.1, killed when this goes.
#include <string>
#include <utility>
#include <vector>

#include "tools/support/node_fake.hpp"

namespace qv::testing {

struct FakeServerScript {
    std::string path = (std::string(QV_SOURCE_DIR) + "/tests/tools/fake_llm_server.js");
    // Variables set for the fake beside ours.
    std::vector<std::pair<std::string, std::string>> env = {};
};

class FakeModelServer {
  public:
    explicit FakeModelServer(std::vector<std::string> extra_args = {}, FakeServerScript script = {})
        : fake_(with_script(script.path, std::move(extra_args)), "fake model server", script.env) {
        if (fake_.error().empty()) port_ = std::stoi(fake_.first_line());
    }

    const std::string& error() const { return fake_.error(); }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base_url() const { return origin() + "/v1"; }

  private:
    static std::vector<std::string> with_script(const std::string& path, std::vector<std::string> extra) {
        extra.insert(extra.begin(), path);
        return extra;
    }

    NodeFake fake_;
    int port_ = 0;
};

}  // namespace qv::testing
