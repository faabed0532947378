#pragma once
// tests/tools/fake_team_host.js for the length of a test: a scripted Team host
// on an ephemeral port of 127.0.0.1, plain http or https with the test CA's
// certificate, killed when this goes. Routes are set per test; every request
// it received can be read back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::testing {

class FakeTeamHost {
  public:
    explicit FakeTeamHost(bool tls = false) : tls_(tls) {
        set_routes(nlohmann::json::object());
        platform::SpawnOptions o;
        o.program = "node";
        o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_team_host.js"), "--script",
                  (dir_ / "script.json").string(), "--log", log_path().string()};
        if (tls) {
            const auto& t = test_tls();
            o.args.insert(o.args.end(),
                          {"--cert", t.server_cert.string(), "--key", t.server_key.string()});
        }
        o.env = platform::current_environment();
        o.std_out = platform::Stdio::pipe();
        o.std_err = platform::Stdio::inherit();
        auto child = platform::spawn(o);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
        if (!line || line->data.empty())
            throw std::runtime_error("the fake Team host did not start");
        port_ = std::stoi(line->data);
    }
    ~FakeTeamHost() {
        (void)child_.kill_group();
        (void)child_.wait();
        std::filesystem::remove_all(dir_);
    }
    FakeTeamHost(const FakeTeamHost&) = delete;
    FakeTeamHost& operator=(const FakeTeamHost&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string endpoint() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    // {"GET /v1/x": {"status": 200, "json": {...}}, ...}; see the script's
    // description in fake_team_host.js.
    void set_routes(const nlohmann::json& routes) {
        routes_ = routes;
        const auto tmp = dir_ / "script.json.tmp";
        write_file(tmp, nlohmann::json{{"routes", routes}}.dump());
        std::filesystem::rename(tmp, dir_ / "script.json");
    }
    void route(const std::string& key, const nlohmann::json& answer) {
        nlohmann::json routes = routes_;
        routes[key] = answer;
        set_routes(routes);
    }

    // Every request so far: {method, path, headers, body}.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void clear_requests() { std::filesystem::remove(log_path()); }

  private:
    std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

    bool tls_;
    std::filesystem::path dir_ = make_temp_dir("qv-team-host-");
    nlohmann::json routes_ = nlohmann::json::object();
    platform::Child child_;
    int port_ = 0;
};

}  // namespace qv::testing
