#pragma once
// The records in which the agent runtime and the backend hand answers and
// histories to the core: an agent run's final reply with its steps, a plain
// chat answer, and a topic's history. Each is read in the object or the array
// form; `AgentResponse` is also written back to the page. The free-form
// members are carried unchanged and never looked into here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"
#include "util/json_value.hpp"

namespace qv::agents {

struct AgentStep {
    std::string id;
    std::string type;
    std::string content;
    std::int64_t timestamp = 0;
    json::OptValue metadata;
    static const json::Record<AgentStep>& json_record();
};

struct AgentResponse {
    std::string response;
    std::vector<AgentStep> steps;
    bool finished = false;
    json::OptValue needs_confirmation;  // a tool call waiting for the user's yes
    json::OptValue usage;
    static const json::Record<AgentResponse>& json_record();
};

struct ChatResponse {
    std::string response;
    static const json::Record<ChatResponse>& json_record();
};

struct Message {
    std::string role;
    std::string content;
    static const json::Record<Message>& json_record();
};

struct Session {
    std::vector<Message> messages;
    std::optional<std::vector<json::Json>> agent_messages;
    static const json::Record<Session>& json_record();
};

// The agent reply as the page receives it: all five keys, in order.
std::string agent_response_text(const AgentResponse& reply);

}  // namespace qv::agents
