#include "backend/runner.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "app/shutdown.hpp"
#include "backend/account_scope.hpp"
#include "backend/child_env.hpp"
#include "backend/console.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/spare_runtime.hpp"
#include "backend/startup_command.hpp"
#include "backend/tracked_children.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "util/json_utf8.hpp"

namespace qv::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 21> kReadLaneOperations = {
    "agent-list",
    "audit-read",
    "tasks-list",
    "schedule-list",
    "pf-goals-list",
    "team-store-get",
    "acc-pl-summary",
    "crm-deals-list",
    "settings-kv-get",
    "settings-kv-set",
    "pf-budgets-list",
    "acc-invoices-list",
    "acc-invoice-email",
    "crm-contacts-list",
    "pf-monthly-snapshot",
    "acc-customer-billing",
    "acc-invoice-checkout",
    "ensure-default-topics",
    "continuous-ops-snapshot",
    "growth-review-items-list",
    "continuous-ops-growth-evidence",
};

constexpr std::array<std::string_view, 3> kLongVideoResearchSteps = {
    "run-session",
    "scan-status",
    "run-adaptation-drafts",
};

constexpr std::chrono::seconds kStartupTimeout{30};

// A run that never ends would keep its caller (and the page's promise)
// waiting for ever. Generous: an operation that drives a model may wait
// minutes for it. Tests shorten it through the variable.
constexpr std::chrono::seconds kOneShotTimeout{600};
constexpr const char* kOneShotTimeoutVariable = "DRAVIK_ONESHOT_TIMEOUT_SECONDS";

std::chrono::seconds one_shot_timeout() {
    auto text = platform::get_env(kOneShotTimeoutVariable);
    if (!text || text->empty() || text->size() > 9 ||
        text->find_first_not_of("0123456789") != std::string::npos)
        return kOneShotTimeout;
    const long seconds = std::stol(*text);
    return seconds > 0 ? std::chrono::seconds(seconds) : kOneShotTimeout;
}

bool starts_json_object(std::string_view s) {
    auto i = s.find_first_not_of(" \t\n\r\f\v");
    return i != std::string_view::npos && s[i] == '{';
}

// What the one-shot child left when the wait was over.
struct Finished {
    platform::ExitStatus status;
    std::string out;
    std::string err;
};

// `timed_out` tells the caller that the error is the time-out's own sentence;
// the child is then still running, for the caller to end with its tree.
Result<Finished> wait_for_child(platform::Child& child, const std::string& operation,
                                const std::string& trace_name, bool& timed_out) {
    timed_out = false;
    if (operation == kTimedStartupOperation) {
        QV_TRY_ASSIGN(StartupOutput o, run_startup_command(child, kStartupTimeout));
        return Finished{o.status, std::move(o.out), std::move(o.err)};
    }
    const auto limit = one_shot_timeout();
    QV_TRY_ASSIGN(platform::CollectedOutput o, child.collect(platform::deadline_after(limit)));
    if (!o.status) {
        timed_out = true;
        return err("The backend operation " + trace_name + " did not finish within " +
                   std::to_string(limit.count()) + " seconds and was stopped");
    }
    // The child has ended but something it started still holds its output
    // open: what the child wrote is its reply, and what it left behind goes.
    if (!o.output_closed) (void)child.kill_group();
    return Finished{*o.status, std::move(o.out), std::move(o.err)};
}

// Ends a child that is still running with everything it started, also what
// left its process group, and reaps it.
void end_child_tree(platform::Child& child) {
    auto status = child.try_wait();
    if (!status || *status) return;
    (void)platform::kill_process_tree(child.pid());
    (void)child.kill_group();
    (void)child.kill();
    (void)child.wait();
}

Result<std::string> run_one_shot(const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(NodePaths paths, bundled_node_paths());
    // The environment as it is now: a key stored just before the call is
    // there, one removed is gone, whenever the runtime itself was started.
    const platform::EnvList env = child_environment(ChildKind::OneShot);

    QV_TRY(check_account_scope());

    auto handed = hand_over_one_shot(paths, env, args);
    if (!handed) return std::move(handed).take_error();
    platform::Child* child = &handed->child;
    const std::uint32_t pid = child->pid();
    // The spare taken is replaced while the run works: a call that follows
    // at once, or runs beside it, finds one that has had that time to start.
    if (handed->renew_spare) prepare_spare_runtime(paths);

    // The exit cleanup may have begun while we started it.
    if (exit_cleanup::shutting_down()) (void)child->kill();

    const std::string trace_name = args.empty() ? "unknown" : args.front();
    const auto start = Clock::now();
    if (backend_trace_on())
        write_console_line("[backend-process] started command=" + trace_name +
                           " pid=" + std::to_string(pid));

    bool timed_out = false;
    auto finished =
        wait_for_child(*child, args.empty() ? std::string() : args.front(), trace_name, timed_out);

    if (backend_trace_on()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        write_console_line("[backend-process] finished command=" + trace_name + " pid=" +
                           std::to_string(pid) + " elapsed_ms=" + std::to_string(elapsed.count()) +
                           " ok=" + (finished ? "true" : "false"));
    }
    // A failed or timed-out wait must not leave the child running untracked.
    if (!finished) end_child_tree(*child);
    untrack_child_process(pid);

    QV_TRY(check_account_scope());
    if (!finished && timed_out) return std::move(finished).take_error();
    if (!finished) return err("Failed while waiting for node: " + finished.error());

    std::string out = json::to_valid_utf8(finished->out);
    if (finished->status.code == 0) return out;
    if (starts_json_object(out)) return out;
    std::string error_output = json::to_valid_utf8(finished->err);
    return err("Node process failed with code " + std::to_string(finished->status.code) +
               ":\nSTDOUT: " + out + "\nSTDERR: " + error_output);
}

}  // namespace

std::optional<LaneId> lane_for(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& op = args.front();
    if (std::find(kReadLaneOperations.begin(), kReadLaneOperations.end(), op) !=
        kReadLaneOperations.end())
        return LaneId::Read;
    if (op == "schedule-tick") return LaneId::Schedule;
    if (op == "website-relay-sync-all") return LaneId::Relay;
    if (op == "continuous-ops-worker-cycle") return LaneId::Long;
    if (op == "video-research" && args.size() >= 2 &&
        std::find(kLongVideoResearchSteps.begin(), kLongVideoResearchSteps.end(), args[1]) !=
            kLongVideoResearchSteps.end())
        return LaneId::Long;
    return std::nullopt;
}

Result<std::string> run_node_api(const std::vector<std::string>& args) {
    if (exit_cleanup::shutting_down()) return err("Application is shutting down");
    if (auto lane = lane_for(args)) {
        if (*lane == LaneId::Read) prepare_spare_for_reads();
        return call_node_api_worker(*lane, args);
    }
    return run_one_shot(args);
}

}  // namespace qv::backend
