#pragma once
// Making sure no backend process outlives the application. The exit cleanup
// runs these after it has set the shutting-down flag, so nothing new starts
// behind them; each is harmless when there is nothing left to kill. Failures
// go to standard error as "[exit-cleanup] " and the sentence, one a line.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::backend {

// Stops the worker of every lane that is free (a busy lane is never waited
// for), then kills the process tree of every id in the tracked set, a busy
// lane's worker included, and empties the set.
void kill_tracked_child_processes();

// Kills, with their trees, the processes of the private runtime that descend
// from this process, except the connection service and the Team host.
void kill_stray_runtime_processes();
// The same with the runtime paths given.
void kill_stray_runtime_processes(const std::vector<std::filesystem::path>& runtime_paths);

// True for a command line carrying `--dravik-connection-service` or
// `workspace-pilot-host` as a whole argument.
bool is_spared_runtime_process(const std::vector<std::string>& command_line);

// Kills one process and all its descendants and confirms that it ended.
// "PID <id> exit not confirmed: ..." or "PID <id> termination failed: ...".
Result<void> kill_process_tree(std::uint32_t pid);

// ---- running agents -----------------------------------------------------------
//
// Every streamed agent run registers its child here for as long as it runs.
// The newest run is the one the page can interrupt and stop; a newer run
// takes that place and closes the input of the one before, which runs on
// without it. Each run removes only its own entry, so a run that ends never
// hides a newer one, and the exit paths end every run still going.
//
// The child is killed only while it has not been reaped: until then its pid
// (and the process group it leads) cannot name any other process.
class AgentRun {
  public:
    explicit AgentRun(platform::Child child);
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;
    ~AgentRun();

    std::uint32_t pid() const { return pid_; }

    // Waits for the child to end and reaps it; a kill asked for meanwhile
    // waits a moment at most.
    Result<void> wait_exit();
    // Ends the child's whole tree and its process group, unless it has been
    // reaped already; waits for the child to end.
    void kill_tree();
    // Writes one whole line to the child's input, 5 seconds at most.
    Result<void> write_input(std::string_view line);
    void close_input();

  private:
    const std::uint32_t pid_;
    std::mutex proc_mu_;
    platform::Child child_;
    bool reaped_ = false;
    std::mutex input_mu_;
    platform::PipeWriter input_;
};

// Records a started child (its output pipes already taken) as the newest run.
// While the application shuts down the child is killed instead and the
// registration fails with "Application is shutting down".
Result<std::shared_ptr<AgentRun>> register_agent_run(platform::Child child);
// Takes the run's entry out and closes its input. Once per run.
void finish_agent_run(const std::shared_ptr<AgentRun>& run);
// The newest run still going, if any.
std::shared_ptr<AgentRun> newest_agent_run();
// Every run still going, oldest first.
std::vector<std::shared_ptr<AgentRun>> agent_runs();

// Ends the newest run's tree on a thread of its own; false when none runs.
bool stop_running_agent();
// The exit paths: ends the tree of every run still going and waits for it.
void kill_running_agents();

}  // namespace qv::backend
