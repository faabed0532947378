#pragma once
// The fake social service of the widget suites (tests/tools/fake_widget_server.js)
// on loopback with the test certificate, and the settings that point the
// widgets at it.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace qv::testing {

class FakeWidgetPeer {
  public:
    // `routes`: path (query included) to route, as the script describes.
    explicit FakeWidgetPeer(const nlohmann::json& routes);
    ~FakeWidgetPeer();
    FakeWidgetPeer(const FakeWidgetPeer&) = delete;
    FakeWidgetPeer& operator=(const FakeWidgetPeer&) = delete;

    int port() const { return port_; }
    // "localhost:<port>", the form the host settings take.
    std::string host() const { return "localhost:" + std::to_string(port_); }
    // The next request the peer recorded, waiting at most `wait` for it.
    std::optional<nlohmann::json> next_request(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Ends the peer now (connections it holds are dropped).
    void stop();

  private:
    std::string dir_;
    platform::Child child_;
    int port_ = 0;
    bool stopped_ = false;
};

// The raw header names of a recorded request, in the order they arrived.
std::vector<std::string> header_names(const nlohmann::json& request);
// The value of a header (case-insensitive name), or none.
std::optional<std::string> header_value(const nlohmann::json& request, const std::string& name);

// Sets variables for the life of the object and puts the old values back.
class EnvOverride {
  public:
    EnvOverride() = default;
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qv::testing
