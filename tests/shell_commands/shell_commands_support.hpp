#pragma once
// Helpers of the shell command suites: a test CA with a server certificate
// for the release storage's stand-in, the stand-in itself, git repositories,
// and running page commands through qv-invoke.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tools/support/test_env.hpp"
#include "tools/support/test_tls.hpp"

namespace qv::testing {

// Generated once per test program: a CA and a certificate for
// "storage.localhost", "other.localhost" and 127.0.0.1 signed by it.
using TlsMaterial = TestTls;
const TlsMaterial& tls_material();

// tests/tools/fake_release_server.js on 127.0.0.1, with the given routes.
class FakeReleaseServer {
  public:
    explicit FakeReleaseServer(const nlohmann::json& routes);
    ~FakeReleaseServer();
    FakeReleaseServer(const FakeReleaseServer&) = delete;
    FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

    int port() const { return port_; }
    // "https://storage.localhost:PORT"
    std::string origin(const std::string& host = "storage.localhost") const;

  private:
    std::filesystem::path dir_;
    platform::Child child_;
    int port_ = 0;
};

// The variables that point the release storage at `server`.
std::map<std::string, std::optional<std::string>> release_env(const FakeReleaseServer& server);

// git in `repo` with a fixed identity; fails the test when git fails.
std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args);
// A fresh repository with one commit per subject, oldest first.
void git_init(const std::filesystem::path& repo);
void git_commit(const std::filesystem::path& repo, const std::string& subject);

// Runs one page command through qv-invoke and parses its answer line.
struct Invoked {
    bool ok = false;
    nlohmann::json value;
    std::string err_output;
};
Invoked invoke(const std::string& command, const nlohmann::json& args,
               const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace qv::testing
