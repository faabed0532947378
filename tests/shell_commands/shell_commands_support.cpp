/*
 * Gives the shell command tests their surroundings: a node process serving fixed routes over TLS,
 * throwaway git repositories, and a way to run one page command in a separate program. The
 * server's constructor returns only once the port is known, so origin() and release_env() can be
 * used right after it. Failures to start the server throw, while a failing git or command run is
 * recorded as a test failure and the helper still returns.
 */
#include "shell_commands/shell_commands_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/env.hpp"

namespace qv::testing {
namespace fs = std::filesystem;

const TlsMaterial& tls_material() { return test_tls(); }

FakeReleaseServer::FakeReleaseServer(const nlohmann::json& routes) {
    const auto& tls = tls_material();
    dir_ = make_temp_dir("qv-release-");
    write_file(dir_ / "routes.json", routes.dump());
    platform::SpawnOptions o;
    o.program = "node";
    o.args = {(std::string(QV_SOURCE_DIR) + "/tests/tools/fake_release_server.js"),
              "--cert",
              tls.server_cert.string(),
              "--key",
              tls.server_key.string(),
              "--routes",
              (dir_ / "routes.json").string()};
    // Standard output is piped because the server announces its port there. Standard error is
    // shared with the test, so node's own messages show up in the test log.
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::inherit();
    auto child = platform::spawn(o);
    if (!child) throw std::runtime_error("cannot start node: " + child.error());
    child_ = std::move(child).value();
    auto line = child_.std_out().read_line(platform::deadline_after(std::chrono::seconds(20)));
    // An empty line means the output ended before a port was printed, for example because the
    // script failed at once.
    if (!line || line->data.empty())
        throw std::runtime_error("the fake release server did not start");
    port_ = std::stoi(line->data);
}

FakeReleaseServer::~FakeReleaseServer() {
    (void)child_.kill_group();
    (void)child_.wait();
    // The error code overload keeps a failed removal from throwing out of the destructor. The
    // process is waited for first, so it no longer uses the folder.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string FakeReleaseServer::origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
}

std::map<std::string, std::optional<std::string>> release_env(const FakeReleaseServer& server) {
    // The default origin, storage.localhost, lies under the domain given here, and the CA file
    // lets the client accept the test certificate.
    return {{"DRAVIK_RELEASE_STORAGE_ORIGIN", server.origin()},
            {"DRAVIK_OBJECT_STORAGE_DOMAIN", "localhost"},
            {"DRAVIK_RELEASE_STORAGE_CA_FILE", tls_material().ca_cert.string()}};
}

std::string git(const fs::path& repo, const std::vector<std::string>& args) {
    // Options given with -c must precede the subcommand. They override the user's own settings, so
    // commits work without a configured identity or signing key.
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     repo.string(),
                                     "-c",
                                     "user.name=Test",
                                     "-c",
                                     "user.email=test@example.invalid",
                                     "-c",
                                     "commit.gpgsign=false",
                                     "-c",
                                     "tag.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << "git failed: " << r.err;
    return r.out;
}

void git_init(const fs::path& repo) {
    fs::create_directories(repo);
    // Naming the branch keeps it independent of the init.defaultBranch setting.
    git(repo, {"init", "-q", "-b", "main"});
}

void git_commit(const fs::path& repo, const std::string& subject) {
    git(repo, {"commit", "-q", "--allow-empty", "-m", subject});
}

Invoked invoke(const std::string& command, const nlohmann::json& args,
               const std::map<std::string, std::optional<std::string>>& env) {
    auto r = run_program({QV_INVOKE, command, args.dump()}, env);
    Invoked out;
    out.err_output = r.err;
    // A command that refuses still has to exit with 0: its error travels in the answer line, not
    // in the exit code.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is reported
    // below with the raw output.
    auto line = nlohmann::json::parse(r.out, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        ADD_FAILURE() << "qv-invoke answered: " << r.out;
        return out;
    }
    // The presence of the key decides, so a command that succeeds with null still counts as ok. An
    // object with neither key gives ok false and a null value.
    if (line.contains("ok")) {
        out.ok = true;
        out.value = line["ok"];
    } else {
        out.value = line["err"];
    }
    return out;
}

}  // namespace qv::testing
