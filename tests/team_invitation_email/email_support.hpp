#pragma once
// Helpers of the Team invitation e-mail suites: the loopback mail servers at
// their real ports on an address of the test's own, the private Python as
// the build links it (or a stand-in), skill credentials in the session's
// Secret Service, and the children seen through /proc.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tools/support/node_fake.hpp"
#include "tools/support/test_env.hpp"

namespace qv::testing {

// 127.60.0.<octet>, with a certificate for it from a CA the interpreter
// trusts through SSL_CERT_FILE; the Gmail and Outlook server settings point
// there too. Every login, envelope and message lands in `log()`.
class MailServers {
  public:
    struct Options {
        int octet = 1;
        std::map<std::string, std::string> users;
        std::vector<std::string> refuse_recipients;
        bool silent_imap = false;  // accept TLS, never greet
        bool stall_data = false;   // take a message in, never answer it
    };
    explicit MailServers(const Options& options);

    const std::string& address() const { return address_; }
    const std::string& error() const { return fake_->error(); }
    std::vector<nlohmann::json> log() const;

  private:
    std::string address_;
    std::filesystem::path dir_;
    ScopedEnv env_;
    std::unique_ptr<NodeFake> fake_;
};

// The folder where bundled_python_path looks in this test program: its
// `bundled-python/python` is the build's link to Debian's python3, a
// stand-in, or missing.
class PrivatePython {
  public:
    PrivatePython();
    void use_build_python();
    // QV_TEST_PYTHON_MODE for tests/team_invitation_email/python_stand_in.sh.
    void use_stand_in(const std::string& mode);
    void remove();
    std::filesystem::path program() const;

  private:
    ScopedEnv env_;
};

// Skill credentials written to the Secret Service for one test, removed
// when it goes. Keys are the test's own wherever the key allows a suffix.
class SkillCredentials {
  public:
    SkillCredentials() = default;
    ~SkillCredentials();
    SkillCredentials(const SkillCredentials&) = delete;
    SkillCredentials& operator=(const SkillCredentials&) = delete;
    void set(const std::string& key, const std::string& value);
    void remove(const std::string& key);

  private:
    std::vector<std::string> keys_;
};

// What `probe` finds (a non-empty optional) within `limit`, polled every
// 10 ms; none when the time is up.
template <class Probe>
auto poll_until(std::chrono::milliseconds limit, Probe probe) -> decltype(probe()) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto found = probe()) return found;
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Our own children as /proc shows them.
std::vector<platform::ProcessEntry> own_children();
// The environment of a running process as "NAME=value" entries.
std::vector<std::string> process_environment(std::uint32_t pid);
bool process_gone(std::uint32_t pid);

}  // namespace qv::testing
