/*
 * Turns each chat request into one staged backend run and its reply into JSON, text or a bare
 * success. The reply text goes through read_envelope, and then data_decides or success_decides
 * makes the result from the envelope. A failure at any step returns at once. A history reply takes
 * one more step, in which history_entries picks the list to show.
 */
#include "agents/conversation.hpp"

#include <nlohmann/json.hpp>

#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"

namespace qv::agents {
namespace {

using Json = nlohmann::json;

// The prefix marks only replies that could not be parsed; errors from the later data_decides or
// success_decides step don't carry it.
template <class D>
Result<backend::TypedEnvelope<D>> read_envelope(const std::string& reply,
                                                const std::string& prefix) {
    auto envelope = backend::parse_typed_reply<D>(reply);
    if (!envelope) return err(prefix + envelope.error());
    return envelope;
}

}  // namespace

// An empty log counts as no log and falls back to the chat messages, which are not cut to
// kHistoryLimit.
Json history_entries(const Session& session) {
    Json out = Json::array();
    if (session.agent_messages && !session.agent_messages->empty()) {
        const auto& log = *session.agent_messages;
        // The comparison keeps the unsigned subtraction from wrapping: 250 entries start at 50,
        // while 120 start at 0.
        const std::size_t first = log.size() > kHistoryLimit ? log.size() - kHistoryLimit : 0;
        for (std::size_t i = first; i < log.size(); ++i) out.push_back(log[i]);
        return out;
    }
    for (const auto& m : session.messages)
        out.push_back(Json{{"role", m.role}, {"content", m.content}});
    return out;
}

Result<Json> startup_init(const std::string& project_id, const std::string& topic_id) {
    QV_TRY_ASSIGN(std::string reply,
                  backend::run_node_api_staged("startup-batch", {project_id, topic_id}));
    QV_TRY_ASSIGN(auto envelope,
                  read_envelope<Json>(reply, "Failed to parse startup-batch response: "));
    // The data is passed on as it came, with no check of its shape.
    return backend::data_decides(std::move(envelope));
}

Result<Json> get_history(const std::string& project_id, const std::string& topic_id) {
    QV_TRY_ASSIGN(std::string reply,
                  backend::run_node_api_staged("get-history", {project_id, topic_id}));
    QV_TRY_ASSIGN(auto envelope, read_envelope<Session>(reply, "Failed to parse response: "));
    QV_TRY_ASSIGN(Session session, backend::data_decides(std::move(envelope)));
    return history_entries(session);
}

Result<std::string> send_message(const std::string& project_id, const std::string& topic_id,
                                 const std::string& message) {
    QV_TRY_ASSIGN(std::string reply,
                  backend::run_node_api_staged("send-message", {project_id, topic_id, message}));
    QV_TRY_ASSIGN(auto envelope, read_envelope<ChatResponse>(reply, "Failed to parse response: "));
    QV_TRY_ASSIGN(ChatResponse answer, backend::data_decides(std::move(envelope)));
    // A member of a local is not moved implicitly on return, so the move saves a copy.
    return std::move(answer.response);
}

Result<void> delete_topic(const std::string& project_id, const std::string& topic_id) {
    QV_TRY_ASSIGN(std::string reply,
                  backend::run_node_api_staged("delete-topic", {project_id, topic_id}));
    QV_TRY_ASSIGN(auto envelope, read_envelope<Json>(reply, "Failed to parse response: "));
    return backend::success_decides(envelope);
}

}  // namespace qv::agents
