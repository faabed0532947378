// The chat store's five commands, carried out by the router itself: each
// hands one operation to the backend and turns its reply into the answer.
// All are synchronous and hold the main thread for the backend run.
#include <optional>
#include <string>
#include <vector>

#include "backend/bridge_notice.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"
#include "main/command.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace qv::router {
namespace {

struct Project {
    std::string id;
    std::string name;
    static const json::Record<Project>& json_record() {
        static const json::Record<Project> r("Project", {
                                                            json::field<&Project::id>("id"),
                                                            json::field<&Project::name>("name"),
                                                        });
        return r;
    }
};

struct Topic {
    std::string id;
    std::string name;
    static const json::Record<Topic>& json_record() {
        static const json::Record<Topic> r("Topic", {
                                                        json::field<&Topic::id>("id"),
                                                        json::field<&Topic::name>("name"),
                                                    });
        return r;
    }
};

template <class D>
using Envelope = backend::TypedEnvelope<D>;

// Long or reference-like page texts travel through staging files, which go
// when the call is over.
Result<std::string> run_staged(const std::string& operation, const std::vector<std::string>& args) {
    backend::StagedArguments staged;
    std::vector<std::string> call{operation};
    for (const auto& a : args) call.push_back(staged.add(a));
    return backend::run_node_api(call);
}

// The data decides, whatever the success flag says.
template <class D>
Result<Json> envelope_reply(const std::string& operation, const std::vector<std::string>& args) {
    QV_TRY_ASSIGN(std::string reply, run_staged(operation, args));
    auto envelope = json::from_json_text<Envelope<D>>(reply);
    if (!envelope) return err("Failed to parse response: " + envelope.error());
    if (envelope->data) return json::to_json_value(*envelope->data);
    if (envelope->error) return err(*envelope->error);
    return err("Unknown error");
}

}  // namespace

void register_chat_commands(CommandTable& t) {
    t.add("list_projects", Kind::Sync, [](Invocation&) -> Result<Json> {
        return envelope_reply<std::vector<Project>>("list-projects", {});
    });

    t.add("create_project", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return envelope_reply<Project>("create-project", {name});
    });

    t.add("list_topics", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        return envelope_reply<std::vector<Topic>>("list-topics", {project_id});
    });

    t.add("create_topic", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return envelope_reply<Topic>("create-topic", {project_id, name});
    });

    t.add("append_chat_message", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto project_id, inv.arg<std::string>("projectId"));
        QV_TRY_ASSIGN(auto topic_id, inv.arg<std::string>("topicId"));
        QV_TRY_ASSIGN(auto role, inv.arg<std::string>("role"));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        QV_TRY_ASSIGN(std::string reply, run_staged("chat-append", {project_id, topic_id, role, content}));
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
}

}  // namespace qv::router
