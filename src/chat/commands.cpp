// The chat store's five commands: each hands one operation to the backend
// and turns its reply into the answer.
// All are synchronous; they wait for the backend off the window's loop.
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "backend/bridge_notice.hpp"
#include "backend/reply_records.hpp"
#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace qv::chat {
using namespace router;
namespace {

using backend::Project;
using backend::Topic;

// Long or reference-like page texts travel through staging files, which go
// when the call is over.
using backend::run_node_api_staged;

// The data decides, whatever the success flag says.
template <class D>
Result<Answer> envelope_reply(const std::string& operation, const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(std::string reply, run_node_api_staged(operation, args));
    QV_TRY_ASSIGN(D data, backend::data_reply<D>(operation, reply));
    return record_reply(data);
}

}  // namespace

void register_commands(CommandTable& t) {
    t.add("list_projects", Kind::Sync, [](Invocation&) -> Result<Answer> {
        return envelope_reply<std::vector<Project>>("list-projects", {});
    });

    t.add("create_project", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return envelope_reply<Project>("create-project", {name});
    });

    t.add("list_topics", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        return envelope_reply<std::vector<Topic>>("list-topics", {project_id});
    });

    t.add("create_topic", Kind::Sync, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return envelope_reply<Topic>("create-topic", {project_id, name});
    });

    t.add("append_chat_message", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto topic_id, inv.arg<std::string>("topicId"));
        QV_TRY_ASSIGN(auto role, inv.arg<std::string>("role"));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        QV_TRY_ASSIGN(std::string reply, run_node_api_staged("chat-append", {project_id, topic_id, role, content}));
        // A reply the backend marks as failed means the message was not kept:
        // say so rather than answer success. Any other output counts as kept.
        if (auto envelope = json::parse_json(reply);
            envelope && envelope->is_object() && envelope->value("success", Json()) == Json(false)) {
            const Json& error = envelope->value("error", Json());
            return err(error.is_string() ? error.get<std::string>() : "Unknown error");
        }
        backend::notify_bridge_history_updated(project_id, topic_id);
        return Json(nullptr);
    });
    // Each waits for a backend run: off the window's loop, in call order.
    t.set_dispatch(
        {"list_projects", "create_project", "list_topics", "create_topic", "append_chat_message"},
        queues::chat_store());
}

}  // namespace qv::chat
