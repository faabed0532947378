#pragma once
// Waiting for a started child with a time limit: both output streams are read
// on their own threads while the exit is polled every 10 ms. At the deadline a
// child still running is killed (with its process group) and reaped; nothing
// is retried.
#include <chrono>
#include <string>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::backend {

struct StartupOutput {
    platform::ExitStatus status;
    std::string out;  // empty when the stream was not piped
    std::string err;
};

// Errors: "Read-only startup command timed out; no automatic retry was made",
// "Startup command output did not close" (the child ended but something it
// left behind holds a stream open), or the system's error of a status query
// or a read.
Result<StartupOutput> run_startup_command(platform::Child& child, std::chrono::nanoseconds timeout);

}  // namespace qv::backend
