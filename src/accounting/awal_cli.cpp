/*
 * Finds the wallet tool, runs it under a time limit and reads the sign-in state from what it
 * prints. run_awal looks the tool up afresh for each run, appends the caller's arguments and
 * returns a CliOutcome. A tool that starts but fails or runs out of time is still a value; an
 * error means it could not be started or its output not collected. check_awal_status builds on
 * this once the companion is up. The time limit is shared state behind a mutex.
 */
#include "accounting/awal_cli.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "accounting/awal_companion.hpp"
#include "accounting/awal_tools.hpp"
#include "app/runtime.hpp"
#include "backend/runtime_paths.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_utf8.hpp"
#include "util/text.hpp"

namespace qv::accounting {
namespace fs = std::filesystem;
namespace {

std::mutex g_limit_mu;
// failure_text spells out 120 seconds in its message, so a change to this default must be made
// there too.
std::chrono::milliseconds g_limit{120000};

std::chrono::milliseconds run_limit() {
    std::lock_guard lock(g_limit_mu);
    return g_limit;
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace

// The script found under the app-data folder is not executable by itself here: it becomes the
// first argument of Node.js. The final npx fallback is returned without checking that it exists.
CliCommand locate_awal_cli() {
    CliCommand cmd;
    cmd.env = wallet_child_environment();
    std::error_code ec;
    if (auto roaming = platform::roaming_app_data_dir()) {
        const fs::path script = *roaming / "npm" / "node_modules" / "awal" / "dist" / "index.js";
        // With the error_code overload, a path that cannot be examined counts as no script instead
        // of throwing.
        if (fs::is_regular_file(script, ec)) {
            cmd.program = backend::find_system_node();
            cmd.args = {script.string()};
            return cmd;
        }
    }
    if (auto found = platform::find_in_path("awal")) {
        cmd.program = *found;
        return cmd;
    }
    cmd.program = "npx";
    cmd.args = {"awal"};
    return cmd;
}

Result<CliOutcome> run_awal(const std::vector<std::string>& args) {
    const auto limit = run_limit();
    // args is captured by reference, which holds because this call returns only with the closure's
    // result. The limit was copied beforehand, so a later change does not affect this run.
    return runtime::await_blocking("", [&args, limit]() -> Result<CliOutcome> {
        CliCommand cmd = locate_awal_cli();
        platform::SpawnOptions options;
        options.program = cmd.program;
        options.args = cmd.args;
        // The caller's arguments follow the launcher's own: with the fallback, {"status",
        // "--json"} runs as npx awal status --json.
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = std::move(cmd.env);
        // With the null device as input, a tool that prompts reads end of file instead of waiting
        // for an answer.
        options.std_in = platform::Stdio::null_device();
        options.std_out = platform::Stdio::pipe();
        options.std_err = platform::Stdio::pipe();
        auto child = platform::spawn(options);
        if (!child) return err(child.error());
        const std::uint32_t pid = child->pid();
        auto collected = child->collect(platform::deadline_after(limit));
        if (!collected) return err(collected.error());
        CliOutcome outcome;
        outcome.out = json::to_valid_utf8(collected->out);
        outcome.err = json::to_valid_utf8(collected->err);
        // No status means the deadline passed before the tool ended. The output collected up to
        // then stays in the outcome.
        if (!collected->status) {
            // The tool may have started helpers of its own: end them all.
            (void)platform::kill_process_tree(pid);
            (void)child->kill_group();
            (void)child->wait();
            outcome.timed_out = true;
            // Non-zero, so a caller that looks only at the code still sees a failure.
            outcome.code = -1;
            return outcome;
        }
        outcome.code = collected->status->code;
        return outcome;
    });
}

std::string failure_detail(const CliOutcome& outcome) {
    std::string_view e = text::trim(outcome.err);
    if (!e.empty()) return std::string(e);
    return std::string(text::trim(outcome.out));
}

std::string failure_text(const CliOutcome& outcome) {
    if (outcome.timed_out) return "no answer within 120 seconds";
    return failure_detail(outcome);
}

std::string read_sign_in_state(const CliOutcome& outcome) {
    // Only standard output is parsed, since text from the error stream would break the JSON. A
    // boolean auth.authenticated decides alone; any other shape falls through to the text search.
    auto doc = nlohmann::json::parse(outcome.out, nullptr, false);
    if (doc.is_object()) {
        auto auth = doc.find("auth");
        if (auth != doc.end() && auth->is_object()) {
            auto flag = auth->find("authenticated");
            if (flag != auth->end() && flag->is_boolean())
                return flag->get<bool>() ? "authenticated" : "not_authenticated";
        }
    }
    // The search is case-sensitive and covers both streams. "Authenticated" on one and "Not
    // authenticated" on the other gives not_authenticated, as does output with neither phrase.
    const std::string joined = outcome.out + outcome.err;
    return contains(joined, "Authenticated") && !contains(joined, "Not authenticated")
               ? "authenticated"
               : "not_authenticated";
}

Result<std::string> check_awal_status() {
    QV_TRY(ensure_awal_companion());
    auto first = run_awal({"status", "--json"});
    if (!first) return err("Failed to run awal status: " + first.error());
    CliOutcome kept = std::move(first).value();
    // A timeout ends the check here, so the caller does not sit through a second full limit. Only
    // a non-zero exit leads to the retry without --json.
    if (kept.timed_out) return err("Coinbase wallet status failed: " + failure_text(kept));
    if (kept.code != 0) {
        auto legacy = run_awal({"status"});
        if (!legacy) return err("Failed to run legacy awal status: " + legacy.error());
        kept = std::move(legacy).value();
    }
    if (kept.code != 0 || kept.timed_out) return err("Coinbase wallet status failed: " + failure_text(kept));
    return read_sign_in_state(kept);
}

void set_awal_run_limit_for_tests(std::chrono::milliseconds limit) {
    // Applies to runs that begin afterwards; those under way hold their own copy.
    std::lock_guard lock(g_limit_mu);
    g_limit = limit;
}

}  // namespace qv::accounting
