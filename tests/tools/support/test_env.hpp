#pragma once
// Shared helpers of the test suites: a private HOME per test and running a
// program with its output captured.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Sets or unsets environment variables and puts each back as it was first
// found when it goes.
class ScopedEnv {
public:
    using Vars = std::map<std::string, std::optional<std::string>>;
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<Vars::value_type> vars);
    explicit ScopedEnv(const Vars& vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // An empty value unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value);
    void unset(const std::string& name) { set(name, std::nullopt); }

private:
    Vars saved_;
};

// Creates a fresh folder, points HOME (and the XDG folders) at it, and puts
// everything back when it goes.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path data_dir() const { return path_ / ".dravik"; }

private:
    std::filesystem::path path_;
    ScopedEnv env_;
};

std::filesystem::path make_temp_dir(const std::string& prefix = "qv-test-");

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs argv with the given variables set (an empty optional unsets one) and
// returns its exit code and output.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {});

// Runs argv in a private session bus with its own unlocked keyring (the
// Secret Service store is the real one and no other run sees its entries),
// HOME at `home`, no display, and `env` set on top.
RunResult run_in_session(const TempHome& home, const std::vector<std::string>& argv,
                         std::map<std::string, std::optional<std::string>> env = {});

// GETs `url` with the script runtime's fetch(); the answer's body is `out`.
// For reading what a fake service on loopback recorded.
RunResult fetch_text(const std::string& url);

// A loopback port nothing listens on right now.
std::uint16_t free_port();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace qv::testing
