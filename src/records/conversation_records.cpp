/*
 * Maps agent replies, chat answers and topic histories to their JSON keys. The tables nest:
 * AgentResponse holds AgentStep records and Session holds Message records, so a change to an inner
 * table also changes what the outer one reads. Each table is built once, on first use.
 */
#include "records/conversation_records.hpp"

namespace qv::agents {

const json::Record<AgentStep>& AgentStep::json_record() {
    static const json::Record<AgentStep> r("AgentStep",
                                           {
                                               json::field<&AgentStep::id>("id"),
                                               json::field<&AgentStep::type>("type"),
                                               json::field<&AgentStep::content>("content"),
                                               json::field<&AgentStep::timestamp>("timestamp"),
                                               json::field<&AgentStep::metadata>("metadata"),
                                           });
    return r;
}

// The key needsConfirmation differs from its member's name, so the two are changed separately.
// This order is also the one in which agent_response_text writes the keys.
const json::Record<AgentResponse>& AgentResponse::json_record() {
    static const json::Record<AgentResponse> r(
        "AgentResponse", {
                             json::field<&AgentResponse::response>("response"),
                             json::field<&AgentResponse::steps>("steps"),
                             json::field<&AgentResponse::finished>("finished"),
                             json::field<&AgentResponse::needs_confirmation>("needsConfirmation"),
                             json::field<&AgentResponse::usage>("usage"),
                         });
    return r;
}

const json::Record<ChatResponse>& ChatResponse::json_record() {
    static const json::Record<ChatResponse> r("ChatResponse",
                                              {json::field<&ChatResponse::response>("response")});
    return r;
}

// In the array form the role comes first: ["user", "hello"] reads as role user with content hello.
const json::Record<Message>& Message::json_record() {
    static const json::Record<Message> r("Message", {
                                                        json::field<&Message::role>("role"),
                                                        json::field<&Message::content>("content"),
                                                    });
    return r;
}

const json::Record<Session>& Session::json_record() {
    // The array form may stop after the messages.
    static const json::Record<Session> r(
        "Session",
        {
            json::field<&Session::messages>("messages"),
            json::field<&Session::agent_messages>("agentMessages", json::Presence::Defaulted),
        });
    return r;
}

// Goes through AgentResponse's table, and through AgentStep's for each step, so a key changed
// there also changes what the page receives.
std::string agent_response_text(const AgentResponse& reply) {
    return json::to_json_text(reply);
}

}  // namespace qv::agents
