// The memory engine's page commands. The asynchronous ones run their whole
// step on the blocking pool: HTTP to the local server, process starts and
// file work never hold a task thread.
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "memory_engine/engine.hpp"
#include "memory_engine/install.hpp"
#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "memory_engine/model_ops.hpp"
#include "memory_engine/model_path.hpp"
#include "memory_engine/model_pull.hpp"
#include "util/json_record.hpp"

namespace qv::memory_engine {
namespace {

using router::Answer;
using router::Invocation;
using router::Json;
using router::Kind;

// A step that ends without a result (an unexpected fault) answers the
// command's own `worker_failed` text. A step that wrote its answer already
// (a typed record) hands it on as written.
template <class F>
Result<Answer> on_blocking_pool(std::string_view area, std::string_view worker_message, F step) {
    try {
        // The future gives back the step's result or rethrows what the step threw, which the catch
        // below turns into worker_failed.
        auto r = runtime::run_blocking(std::move(step)).get();
        // An error the step returned itself passes on unchanged, so the page sees its own code and
        // text and not worker_failed.
        if (!r) return std::move(r).take_error();
        // Chosen at compile time from the step's result type: an Answer goes through as written,
        // while a bool or a string is wrapped in Json first.
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Answer>)
            return std::move(r).value();
        else
            return Answer(Json(std::move(r).value()));
    } catch (...) {
        return memory_error(area, "worker_failed", worker_message);
    }
}

}  // namespace

void register_commands(router::CommandTable& t) {
    // record_result already gives an Answer, so the helper passes the list on without building new
    // Json.
    t.add("list_ollama_models", Kind::Async, [](Invocation&) -> Result<Answer> {
        return on_blocking_pool("model", msg::kWorkerModelList,
                                [] { return router::record_result(list_ollama_models()); });
    });
    // Does not use the helper, because a fault here answers false and not an error. A server that
    // responds settles the question at once; only otherwise are the candidate programs run one by
    // one.
    t.add("check_ollama_installed", Kind::Async, [](Invocation&) -> Result<Json> {
        try {
            return Json(runtime::run_blocking([] {
                            return probe_ollama_api().ok() || find_ollama_executable().has_value();
                        }).get());
        } catch (...) {
            return Json(false);
        }
    });
    t.add("check_ollama_model", Kind::Async, [](Invocation& inv) -> Result<Answer> {
        // A missing or unusable argument ends the command here, before anything is queued. The id
        // is then captured by value, since the step runs on another thread.
        QV_TRY_ASSIGN(auto model_id, inv.arg<std::string>("modelId"));
        return on_blocking_pool("model", msg::kWorkerModelCheck,
                                [model_id] { return is_model_installed(model_id); });
    });
    // Answers "already_running" or "started". The server is probed once before the setup lock and
    // again under it, so a call that waited for another start finds that server and does not
    // launch a second one.
    t.add("ensure_ollama_running", Kind::Async, [](Invocation&) -> Result<Answer> {
        return on_blocking_pool("service", msg::kWorkerStart,
                                [] { return ensure_ollama_running(); });
    });
    t.add("verify_ollama_memory", Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto model_id, inv.arg<std::string>("modelId"));
        return on_blocking_pool("verify", msg::kWorkerVerify,
                                [model_id] { return verify_ollama_memory(model_id); });
    });
    t.add("pull_ollama_model", Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto model_id, inv.arg<std::string>("modelId"));
        // Without an App the pull still runs and its progress is dropped. The step holds a plain
        // pointer, so the App must outlive the pull.
        app::App* app = inv.has_app() ? &inv.app() : nullptr;
        return on_blocking_pool("model", msg::kWorkerModelPull, [model_id, app] {
            return pull_ollama_model(model_id, [app](const Json& payload) {
                if (app) app->emit(std::string(kPullProgressEvent), payload);
            });
        });
    });
    t.add("install_ollama", Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto force, inv.opt<bool>("forceReinstall"));
        app::App* app = inv.has_app() ? &inv.app() : nullptr;
        return on_blocking_pool("install", msg::kWorkerInstall, [force, app] {
            // An absent forceReinstall counts as false. The installer names the event for each
            // report, unlike the pull, which uses one fixed event.
            return install_ollama(force.value_or(false),
                                  [app](std::string_view event, const Json& payload) {
                                      if (app) app->emit(std::string(event), payload);
                                  });
        });
    });
    t.add("set_ollama_models_path", Kind::Async, [](Invocation& inv) -> Result<Answer> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return on_blocking_pool("service", msg::kWorkerFolder,
                                [path] { return set_ollama_models_path(path); });
    });
    t.add("delete_ollama_model", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto model_id, inv.arg<std::string>("modelId"));
        // A failed delete returns its error here; otherwise the text it gives becomes the answer.
        QV_TRY_ASSIGN(std::string done, delete_ollama_model(model_id));
        return Json(std::move(done));
    });
    // Waits for the engine's program: off the window's loop.
    t.set_dispatch({"delete_ollama_model"}, router::queues::memory_engine());
    t.add("get_ollama_models_path", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(get_ollama_models_path()); });
}

}  // namespace qv::memory_engine
