#pragma once
// tests/tools/fake_web_server.js for the length of a test: news feeds and
// article pages over HTTP and HTTPS on 127.0.0.1, the HTTPS side with the
// test CA's server certificate.
#include <string>

#include <nlohmann/json.hpp>

#include "tools/support/node_fake.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::testing {

class FakeWebServer {
  public:
    FakeWebServer()
        : fake_({(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_web_server.js"), "--cert", test_tls().server_cert.string(),
                 "--key", test_tls().server_key.string()},
                "fake web server") {
        if (!fake_.error().empty()) return;
        auto ports = nlohmann::json::parse(fake_.first_line(), nullptr, false);
        if (!ports.is_object() || !ports.contains("http") || !ports.contains("https")) {
            error_ = "the fake web server did not print its ports: " + fake_.first_line();
            return;
        }
        http_port_ = ports["http"];
        https_port_ = ports["https"];
    }

    const std::string& error() const { return fake_.error().empty() ? error_ : fake_.error(); }
    std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
    std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
    // The value of DRAVIK_FETCH_ALLOW_LOCAL that lets the fetcher reach this server.
    std::string allow_local() const {
        return "127.0.0.1:" + std::to_string(http_port_) + ",127.0.0.1:" + std::to_string(https_port_);
    }

  private:
    NodeFake fake_;
    int http_port_ = 0;
    int https_port_ = 0;
    std::string error_;
};

}  // namespace qv::testing
