#include "agents/agent_run.hpp"

#include <exception>
#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/shutdown.hpp"
#include "backend/account_scope.hpp"
#include "backend/bridge_admin.hpp"
#include "backend/bridge_notice.hpp"
#include "backend/child_env.hpp"
#include "backend/exit_kill.hpp"
#include "backend/runner.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/staging.hpp"
#include "backend/typed_envelope.hpp"
#include "util/text.hpp"

namespace qv::agents {
namespace {

// A fresh pipe takes the whole header at once; a long one waits for the run
// to read it as it starts.
constexpr auto kHandOverLimit = std::chrono::seconds(10);

struct InterruptLine {
    std::string intent;
    std::string message;
    std::string type = "interrupt";
    static const json::Record<InterruptLine>& json_record() {
        static const json::Record<InterruptLine> r(
            "InterruptLine", {
                                 json::field<&InterruptLine::intent>("intent"),
                                 json::field<&InterruptLine::message>("message"),
                                 json::field<&InterruptLine::type>("type"),
                             });
        return r;
    }
};

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The page's texts, each staged when it is long or looks like a reference,
// so the backend only ever reads files we wrote.
std::vector<std::string> staged_values(backend::StagedArguments& staged,
                                       const AgentMessage& request) {
    return {staged.add(request.project_id),
            staged.add(request.topic_id),
            staged.add(request.message),
            staged.add(request.working_directory.value_or("")),
            staged.add(request.model_override.value_or("")),
            staged.add(request.provider_override.value_or(""))};
}

// Starts the child, relays its output and waits for it; the staging files
// go however the run ends.
Result<RelayOutput> run_stream_child(const AgentMessage& request, const EmitFn& emit) {
    QV_TRY_ASSIGN(backend::NodePaths paths, backend::bundled_node_paths());

    backend::StagedArguments staged;
    auto values = staged_values(staged, request);

    platform::SpawnOptions options;
    options.program = paths.program;
    options.args = {paths.script, "send-agent-message-stream"};
    options.args.insert(options.args.end(), values.begin(), values.end());
    // The run starts on our own environment and takes the rest on its input:
    // reading the secrets from the credential store takes a desktop a few
    // milliseconds an entry, time the runtime spends starting meanwhile.
    platform::EnvList base = platform::current_environment();
    platform::env_unset(base, backend::kHandedEnvFlag);
    options.env = base;
    platform::env_set(options.env, backend::kHandedEnvFlag, "1");
    backend::defer_extra_ca(options.env);
    options.std_in = platform::Stdio::pipe();
    options.std_out = platform::Stdio::pipe();
    options.std_err = platform::Stdio::pipe();

    QV_TRY(backend::check_account_scope());
    auto child = platform::spawn(options);
    if (!child) return err("Failed to spawn node: " + child.error());
    // A run without its environment would wait for it or run without keys.
    const auto abandon = [&](const std::string& why) -> Result<RelayOutput> {
        (void)child->kill_group();
        (void)child->wait();
        return err("Failed to hand the agent run its environment: " + why);
    };
    std::string handed;
    try {
        handed = backend::handed_environment(base, backend::child_environment(backend::ChildKind::AgentStream));
    } catch (const std::exception& e) {
        return abandon(e.what());
    }
    if (auto written = child->std_in().write_all(handed, platform::deadline_after(kHandOverLimit)); !written)
        return abandon(written.error());
    platform::PipeReader out = child->take_std_out();
    platform::PipeReader error_pipe = child->take_std_err();
    QV_TRY_ASSIGN(auto run, backend::register_agent_run(std::move(*child)));

    auto relay = runtime::run_blocking([&]() -> Result<RelayOutput> {
        return relay_agent_stream(std::move(out), std::move(error_pipe), request.topic_id, emit,
                                  [&run] { return run->wait_exit(); });
    });
    Result<RelayOutput> output = err("");
    try {
        output = relay.get();
    } catch (...) {
        output = err("Task join error: " + describe(std::current_exception()));
    }
    if (!output) {
        // Nobody reads the child any more: end it rather than leave its
        // entry naming a process that may be gone.
        run->kill_tree();
        (void)run->wait_exit();
    }
    backend::finish_agent_run(run);
    return output;
}

}  // namespace

Result<AgentResponse> read_final_reply(std::string_view line, const std::string& project_id,
                                       const std::string& topic_id) {
    auto envelope = backend::parse_typed_reply<AgentResponse>(line);
    if (!envelope) return err("Failed to parse response: " + envelope.error());
    QV_TRY_ASSIGN(AgentResponse reply, backend::data_decides(std::move(*envelope)));
    if (reply.needs_confirmation) {
        bridge::broadcast_confirm_required(*reply.needs_confirmation, project_id, topic_id);
    } else {
        backend::notify_bridge_history_updated(project_id, topic_id);
    }
    return reply;
}

Result<AgentResponse> send_agent_message_stream(const AgentMessage& request, const EmitFn& emit) {
    // Nothing new starts behind the exit cleanup.
    if (exit_cleanup::shutting_down()) return err("Application is shutting down");
    QV_TRY_ASSIGN(RelayOutput output, run_stream_child(request, emit));
    if (output.last_line.empty()) {
        std::string sentence = "No response received from agent";
        if (!output.error_output.empty())
            sentence += "\n" + std::string(text::trim(output.error_output));
        return err(std::move(sentence));
    }
    return read_final_reply(output.last_line, request.project_id, request.topic_id);
}

Result<AgentResponse> send_agent_message_via_backend(const AgentMessage& request) {
    QV_TRY_ASSIGN(std::string reply,
                  backend::run_node_api_staged(
                      "send-agent-message",
                      {request.project_id, request.topic_id, request.message,
                       request.working_directory.value_or(""), request.model_override.value_or(""),
                       request.provider_override.value_or("")}));
    return read_final_reply(reply, request.project_id, request.topic_id);
}

std::string interrupt_line(const std::string& intent, const std::string& message) {
    return json::to_json_text(InterruptLine{intent, message}) + "\n";
}

Result<void> interrupt_agent(const std::string& intent, const std::string& message) {
    auto run = backend::newest_agent_run();
    if (!run) return err("No agent process is running");
    return run->write_input(interrupt_line(intent, message));
}

void stop_agent() {
    (void)backend::stop_running_agent();
}

}  // namespace qv::agents
