#pragma once
// One-shot runs without the runtime's start-up in the caller's path: a spare
// runtime (`index.js one-shot`) is started ahead on our own environment and
// waits on its standard input. A run hands it its operation, arguments and
// the environment the run would have been started with, all at once (see
// `handed_environment`), and closes the input; the run starts a new spare
// right after the hand-over, so the next call finds one that has been
// starting meanwhile. Each spare serves one operation and ends with it, so
// runs share nothing.
//
// The spare started with the window serves the page's first call, and
// neither that call nor those in the two seconds after it (the rest of the
// page's start-up) leave a spare: a window left idle keeps no runtime
// waiting. The first run a person starts afterwards starts its own, and from
// then on each run leaves a spare for the next. Runs that come within two
// seconds of each other leave `kBusySpares`, so an action that saves and
// then reads, or a view that asks for several things at once, waits on no
// start-up; thirty seconds after such runs all but one go again.
//
// A spare holds no secret before it is used: its environment is ours, and
// the credentials come with its operation. It is tracked from its start, so
// the exit cleanup kills it, and it ends by itself when its input closes
// (also when we die without cleaning up).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/runtime_paths.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::backend {

struct HandedRun {
    platform::Child child;
    // Whether a spare should wait for the run after this one.
    bool renew_spare = true;
};

// A runtime of `paths` running `operation` (name first) with the whole
// environment `env`: the spare when it was started for these paths, our
// current environment and working folder, else a runtime started now. The
// child's input is closed; its output and error output are pipes. Tracked.
// Errors: "Failed to execute node: " and the system's reason.
Result<HandedRun> hand_over_one_shot(const NodePaths& paths, const platform::EnvList& env,
                                     const std::vector<std::string>& operation);

// Starts the spare for `paths` unless one is kept or the exit has begun.
void prepare_spare_runtime(const NodePaths& paths);

// The same for the page's first call: the run that takes it leaves no
// spare behind.
void prepare_startup_spare_runtime(const NodePaths& paths);

// A read the page waits for, after the start-up: a person is at work, and
// the save or the view's other calls that come next each start a one-shot
// run. Starts a spare for them (off the calling thread) unless one is kept.
// Before the start-up's calls are over it does nothing, so an idle window
// still keeps none waiting. It looks for the runtime only when it starts one.
void prepare_spare_for_reads();

// Ends the kept spares and waits for them (tests; the exit cleanup kills them
// with the other tracked children).
void drop_spare_runtime();

// The process id of the spare the next run takes.
std::optional<std::uint32_t> spare_runtime_pid();

// Every kept spare's process id.
std::vector<std::uint32_t> spare_runtime_pids();

// How close together runs must come to leave `kBusySpares`, and how long
// after them those are kept (tests; two seconds and thirty seconds).
void set_spare_timing_for_tests(std::chrono::milliseconds close_together,
                                std::chrono::milliseconds quiet_spell);

// How many spares runs that come close together keep.
inline constexpr std::size_t kBusySpares = 3;

// The mode of the bundle a spare runs in.
inline constexpr const char* kSpareMode = "one-shot";

}  // namespace qv::backend
