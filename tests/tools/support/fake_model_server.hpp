#pragma once
// tests/tools/fake_llm_server.js for the length of a test: started on an
// ephemeral port of 127.0.0.1, killed when this goes.
#include <string>
#include <vector>

#include "tools/support/node_fake.hpp"

namespace qv::testing {

class FakeModelServer {
  public:
    explicit FakeModelServer(std::vector<std::string> extra_args = {})
        : fake_(with_script(std::move(extra_args)), "fake model server") {
        if (fake_.error().empty()) port_ = std::stoi(fake_.first_line());
    }

    const std::string& error() const { return fake_.error(); }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base_url() const { return origin() + "/v1"; }

  private:
    static std::vector<std::string> with_script(std::vector<std::string> extra) {
        extra.insert(extra.begin(), QV_SOURCE_DIR "/tests/tools/fake_llm_server.js");
        return extra;
    }

    NodeFake fake_;
    int port_ = 0;
};

}  // namespace qv::testing
