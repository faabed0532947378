#pragma once
// The relay of a streamed agent run: reads the agent child's standard output
// line by line and turns the runtime's token, token-reset and step lines into
// page events for the run's topic, as each line arrives. Any other non-empty
// line becomes the last line, which the run then reads as the final reply.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace qv::agents {

// Sends one event to the page; a failure is the emitter's own business.
using EmitFn = std::function<void(const std::string& event, const nlohmann::json& payload)>;

struct RelayOutput {
    std::string last_line;
    std::string error_output;  // all the child wrote on standard error
};

// Handles one line (without its line ending): emits its event, if any, and
// tells whether it is the run's last line.
bool relay_line(const std::string& line, const std::string& topic_id, const EmitFn& emit);

// Reads `out` to its end while `err` is drained beside it, then waits for the
// child through `wait_child`. Failures: "Failed to capture stdout",
// "Read error: " + cause, "Process wait error: " + cause.
Result<RelayOutput> relay_agent_stream(platform::PipeReader out, platform::PipeReader err,
                                       const std::string& topic_id, const EmitFn& emit,
                                       const std::function<Result<void>()>& wait_child);

}  // namespace qv::agents
