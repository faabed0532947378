#pragma once
// The queues of synchronous commands that run off the window's loop in call
// order (Dispatch::in_order), one per state their commands share. A family
// whose slow members wait on the backend, a process, a socket or a user's
// disk takes its quick members along, so none of its calls overtakes another.
#include "app/command.hpp"

namespace qv::router::queues {

// The chat store: projects, topics, messages and their sessions.
inline Dispatch chat_store() {
    return Dispatch::in_order("chat-store");
}
// The running agent's input and stop.
inline Dispatch agent_run() {
    return Dispatch::in_order("agent-run");
}
inline Dispatch team_store() {
    return Dispatch::in_order("team-store");
}
inline Dispatch audit_log() {
    return Dispatch::in_order("audit-log");
}
inline Dispatch bridge() {
    return Dispatch::in_order("bridge");
}
inline Dispatch tunnel() {
    return Dispatch::in_order("tunnel");
}
// Everything kept in the credential store (it is reached over the session bus).
inline Dispatch credentials() {
    return Dispatch::in_order("credentials");
}
// Files and folders at paths the page names.
inline Dispatch user_files() {
    return Dispatch::in_order("user-files");
}
inline Dispatch skills() {
    return Dispatch::in_order("skills");
}
inline Dispatch mcp_servers() {
    return Dispatch::in_order("mcp-servers");
}
inline Dispatch memory_engine() {
    return Dispatch::in_order("memory-engine");
}
inline Dispatch heartbeat() {
    return Dispatch::in_order("heartbeat");
}
inline Dispatch speech_output() {
    return Dispatch::in_order("speech-output");
}
inline Dispatch mobile_update() {
    return Dispatch::in_order("mobile-update");
}

}  // namespace qv::router::queues
