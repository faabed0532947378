#pragma once
// The wallet command-line tool: how it is found and started, one run of it,
// and its sign-in state.
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::accounting {

// The program and leading arguments that start the tool, and its environment.
struct CliCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    platform::EnvList env;
};

// The first of: Node.js with npm/node_modules/awal/dist/index.js under the
// roaming app-data folder, an executable `awal` on PATH, `npx awal`.
CliCommand locate_awal_cli();

struct CliOutcome {
    int code = 0;
    std::string out;  // decoded, invalid UTF-8 as U+FFFD
    std::string err;
    bool timed_out = false;  // ended by the time limit; `code` is then meaningless
};

// One run with `args` appended, each as one argument, no shell between. The
// error is the system's reason when the tool cannot be started.
Result<CliOutcome> run_awal(const std::vector<std::string>& args);

// Standard error trimmed, else standard output trimmed.
std::string failure_detail(const CliOutcome& outcome);
// What a failed run adds to its row's prefix: the detail, or the time limit.
std::string failure_text(const CliOutcome& outcome);

// "authenticated" or "not_authenticated", read from the tool's output.
std::string read_sign_in_state(const CliOutcome& outcome);
// Makes sure the companion runs, then asks the tool.
Result<std::string> check_awal_status();

// A run's time limit, shortened by tests.
void set_awal_run_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qv::accounting
