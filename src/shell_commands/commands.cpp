// The shell's own page commands: Source Pack download, update sources,
// changelog, mobile update publishing, developer and support commands.
#include <exception>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/runtime.hpp"
#include "shell_commands/changelog.hpp"
#include "shell_commands/dev_support.hpp"
#include "shell_commands/mobile_update.hpp"
#include "shell_commands/source_pack.hpp"
#include "shell_commands/update_sources.hpp"

namespace qv::shell_commands {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// Carries an error through unchanged and turns a list into the JSON value the page receives.
Result<Json> as_list(Result<ChangeList> r) {
    if (!r) return std::move(r).take_error();
    return Json(std::move(r).value());
}

// Runs the download as a blocking task and waits for its result. The task owns its copies of both
// arguments, because they are moved into the lambda.
Result<Json> download_source_pack_file(Invocation& inv) {
    QV_TRY_ASSIGN(auto url, inv.arg<std::string>("url"));
    QV_TRY_ASSIGN(auto destination, inv.path("destination"));
    auto task = runtime::run_blocking([url = std::move(url), destination = std::move(destination)] {
        return download_source_pack(url, destination);
    });
    // Two kinds of failure meet here: an error the download returns is passed on as it is, while
    // an exception out of task.get() becomes an error text, so neither leaves this handler as an
    // exception.
    try {
        auto done = task.get();
        if (!done) return std::move(done).take_error();
        return Json{{"path", done->path}, {"bytes", done->bytes}};
    } catch (const std::exception& e) {
        return err(std::string("Source Pack download worker failed: ") + e.what());
    } catch (...) {
        return err("Source Pack download worker failed: unknown failure");
    }
}

}  // namespace

// Ties each command name to a handler that reads its arguments, calls the function doing the work
// and shapes the reply. Command names, argument names and reply keys are what the page uses, so
// changing one here changes the interface. The set_dispatch calls repeat names given to add, so a
// renamed command has to be changed in both places.
void register_commands(router::CommandTable& t) {
    t.add("download_source_pack_file", Kind::Async, download_source_pack_file);

    t.add("scan_updates_source", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return as_list(scan_updates_source(path));
    });
    t.add("git_get_changelog", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto repo, inv.path("repoPath"));
        return as_list(git_get_changelog(repo));
    });

    // The function already returns Result<Json>, so its value and its errors pass straight
    // through.
    t.add("fetch_changelog", Kind::Sync, [](Invocation&) { return fetch_changelog(); });
    // These wait for git and the network: off the window's loop.
    t.set_dispatch({"scan_updates_source", "git_get_changelog", "fetch_changelog"},
                   router::Dispatch::off_main_loop());

    t.add("publish_mobile_update", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto message, inv.arg<std::string>("message"));
        auto reply = publish_mobile_update(message);
        if (!reply) return std::move(reply).take_error();
        // A publishing run that fails is still a successful command: the page gets ok = false with
        // the output. An error is returned just when there is no reply at all, for example outside
        // developer mode.
        return Json{{"ok", reply->ok}, {"output", reply->output}};
    });
    // Waits for the publishing program: off the window's loop, in call order.
    t.set_dispatch({"publish_mobile_update"}, router::queues::mobile_update());

    t.add("is_dev_mode", Kind::Sync,
          [](Invocation&) -> Result<Json> { return Json(is_dev_mode()); });
    // The restore has no value to give, so the page gets null on success or the error;
    // reset_app_data and open_url answer the same way.
    t.add("dev_restore_config", Kind::Sync,
          [](Invocation&) { return router::as_null(dev_restore_config()); });
    t.add("reset_app_data", Kind::Sync, [](Invocation&) { return router::as_null(reset_app_data()); });
    t.add("support_device_info", Kind::Sync, [](Invocation&) -> Result<Json> {
        auto info = collect_support_device_info();
        return Json{{"platform", info.platform},
                    {"osVersion", info.os_version},
                    {"architecture", info.architecture},
                    {"appVersion", info.app_version}};
    });
    // Answers null once the message has been read, whether or not the line also reached the
    // lifecycle log.
    t.add("frontend_diagnostic_log", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto message, inv.arg<std::string>("message"));
        frontend_diagnostic_log(message);
        return Json(nullptr);
    });
    t.add("open_url", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto url, inv.arg<std::string>("url"));
        return router::as_null(open_url(url));
    });
}

}  // namespace qv::shell_commands
