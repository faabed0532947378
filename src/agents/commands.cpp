// The agent and conversation commands of the page.
#include <exception>
#include <future>

#include "agents/agent_run.hpp"
#include "agents/conversation.hpp"
#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"

namespace qv::agents {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

// Blocks until the run has ended, so the answer comes after the last streamed event. A bad
// argument returns before any child is started.
Result<router::Answer> stream_command(Invocation& inv) {
    QV_TRY_ASSIGN(AgentMessage m, read_agent_message_args(inv, /*with_overrides=*/true));
    app::App* app = inv.has_app() ? &inv.app() : nullptr;
    // Without an app the events are dropped, yet the run goes on and its final reply is still
    // answered. The pointer is captured by value, so the callback doesn't depend on this local
    // variable.
    EmitFn emit = [app](const std::string& event, const Json& payload) {
        if (app) app->emit(event, payload);
    };
    QV_TRY_ASSIGN(AgentResponse reply, send_agent_message_stream(m, emit));
    return router::record_reply(reply);
}

// The overrides are not read here, so both stay unset and reach the backend as empty strings.
Result<router::Answer> plain_command(Invocation& inv) {
    QV_TRY_ASSIGN(AgentMessage m, read_agent_message_args(inv, /*with_overrides=*/false));
    // The task gets its own copy of the request and shares no locals with this thread.
    auto task = runtime::run_blocking([m] { return send_agent_message_via_backend(m); });
    try {
        // get() rethrows whatever the worker threw, so it has to stay inside the try. An ordinary
        // error result doesn't throw: it returns from here unchanged, without the "Agent message
        // worker failed" prefix.
        QV_TRY_ASSIGN(AgentResponse reply, task.get());
        return router::record_reply(reply);
    } catch (const std::exception& e) {
        return err(std::string("Agent message worker failed: ") + e.what());
    } catch (...) {
        return err("Agent message worker failed: unknown failure");
    }
}

struct TopicArgs {
    std::string project_id;
    std::string topic_id;
};

// Stops at the first argument that fails, so with both ids missing the error is the one for
// projectId.
Result<TopicArgs> read_topic_args(Invocation& inv) {
    TopicArgs a;
    QV_TRY_ASSIGN(a.project_id, inv.arg<std::string>("projectId"));
    QV_TRY_ASSIGN(a.topic_id, inv.arg<std::string>("topicId"));
    return a;
}

}  // namespace

// Reads in a fixed order and returns the first failure. With with_overrides false, overrides sent
// by the page are ignored rather than refused.
Result<AgentMessage> read_agent_message_args(const Invocation& inv, bool with_overrides) {
    AgentMessage m;
    QV_TRY_ASSIGN(m.project_id, inv.arg<std::string>("projectId"));
    QV_TRY_ASSIGN(m.topic_id, inv.arg<std::string>("topicId"));
    QV_TRY_ASSIGN(m.message, inv.arg<std::string>("message"));
    QV_TRY_ASSIGN(m.working_directory, inv.opt_path("workingDirectory"));
    if (with_overrides) {
        QV_TRY_ASSIGN(m.model_override, inv.opt<std::string>("modelOverride"));
        QV_TRY_ASSIGN(m.provider_override, inv.opt<std::string>("providerOverride"));
    }
    return m;
}

// The names given to set_dispatch repeat those given to add, so renaming a command means changing
// both.
void register_commands(router::CommandTable& t) {
    t.add("send_agent_message_stream", Kind::Async, stream_command);
    t.add("send_agent_message", Kind::Async, plain_command);

    // A null answer means the line was written to the newest run's input; with no run the command
    // fails.
    t.add("interrupt_agent", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto intent, inv.arg<std::string>("intent"));
        QV_TRY_ASSIGN(auto message, inv.arg<std::string>("message"));
        QV_TRY(interrupt_agent(intent, message));
        return Json(nullptr);
    });
    t.add("stop_agent", Kind::Sync, [](Invocation&) -> Result<Json> {
        stop_agent();
        return Json(nullptr);
    });
    // The interrupt waits for the agent's input: off the window's loop, in
    // order with the stop.
    t.set_dispatch({"interrupt_agent", "stop_agent"}, router::queues::agent_run());

    t.add("startup_init", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto a, read_topic_args(inv));
        return startup_init(a.project_id, a.topic_id);
    });
    t.add("get_history", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto a, read_topic_args(inv));
        return get_history(a.project_id, a.topic_id);
    });
    // Answers the reply text alone, as a JSON string.
    t.add("send_message", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto a, read_topic_args(inv));
        QV_TRY_ASSIGN(auto message, inv.arg<std::string>("message"));
        QV_TRY_ASSIGN(auto answer, send_message(a.project_id, a.topic_id, message));
        return Json(std::move(answer));
    });
    t.add("delete_topic", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto a, read_topic_args(inv));
        QV_TRY(delete_topic(a.project_id, a.topic_id));
        return Json(nullptr);
    });
    // Each waits for a backend run: off the window's loop, in order with the
    // chat store's other commands.
    t.set_dispatch({"startup_init", "get_history", "send_message", "delete_topic"},
                   router::queues::chat_store());
}

}  // namespace qv::agents
