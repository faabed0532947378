#pragma once
// Agent runs: the streamed run, whose child is the running agent the page can
// interrupt and stop while its reply streams in as events, and the plain run,
// which answers in one piece through the backend runner. Both read the final
// reply the same way and end with exactly one notice to the bridge.
#include <optional>
#include <string>
#include <string_view>

#include "agents/stream_relay.hpp"
#include "records/conversation_records.hpp"
#include "util/result.hpp"

namespace qv::router {
class Invocation;
}

namespace qv::agents {

struct AgentMessage {
    std::string project_id;
    std::string topic_id;
    std::string message;
    std::optional<std::string> working_directory;
    std::optional<std::string> model_override;
    std::optional<std::string> provider_override;
};

// The page's projectId, topicId, message and workingDirectory, and with
// `with_overrides` its modelOverride and providerOverride, in that order.
Result<AgentMessage> read_agent_message_args(const router::Invocation& inv, bool with_overrides);

// Blocks until the child has ended; the relay runs on the blocking pool.
Result<AgentResponse> send_agent_message_stream(const AgentMessage& request, const EmitFn& emit);

// One-shot backend run of "send-agent-message"; blocking.
Result<AgentResponse> send_agent_message_via_backend(const AgentMessage& request);

// Reads the final reply line as the envelope with `AgentResponse` data and
// tells the bridge: the confirmation notice when the reply asks for one,
// else the history notice.
Result<AgentResponse> read_final_reply(std::string_view line, const std::string& project_id,
                                       const std::string& topic_id);

// The interrupt line the agent runtime reads on its input, with its line feed.
std::string interrupt_line(const std::string& intent, const std::string& message);

// "No agent process is running" / "Failed to write to agent stdin: " + cause.
Result<void> interrupt_agent(const std::string& intent, const std::string& message);
// Starts ending the newest run's process tree; null whether or not one ran.
void stop_agent();

}  // namespace qv::agents
