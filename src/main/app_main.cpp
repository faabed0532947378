#include "main/app_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "accounting/awal_tools.hpp"
#include "app/app.hpp"
#include "app/lifecycle_log.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "main/app_context.hpp"
#include "main/crash_log.hpp"
#include "main/leftover_files.hpp"
#include "main/logger.hpp"
#include "main/setup.hpp"
#include "main/single_instance.hpp"
#include "main/startup.hpp"
#include "main/verify_assets.hpp"
#include "platform/app_shell.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/profile_instance.hpp"
#include "terminal/terminal_state.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "voice/voice_state.hpp"

namespace qv::startup {
namespace {

// How long commands under way at the end get to finish: children are ended
// by then, so they normally finish at once.
constexpr std::chrono::seconds kTaskGrace{5};

nlohmann::json executable_details() {
    auto exe = platform::current_executable_path();
    nlohmann::json path = nullptr;
    if (exe && text::is_valid_utf8(exe->string())) path = exe->string();
    return {{"executable", path}};
}

// Reply values go to the page as JSON text; the shell makes them the value
// that resolves or rejects the page's promise. Arguments are read with the
// depth-limited reader, so no nesting the page sends can exhaust the stack;
// a body that does not read is answered with the reader's sentence.
struct PageCall {
    router::CommandCall call;
    std::string args_fault;
};

PageCall to_command_call(platform::IpcCall call) {
    PageCall out;
    out.call.name = std::move(call.name);
    out.call.window = std::move(call.window_label);
    out.call.raw_body = call.raw_body;
    if (!out.call.raw_body && !call.body.empty())
        out.args_fault = json::parse_json_into(call.body, out.call.args);
    else if (!out.call.raw_body)
        out.call.args = nullptr;
    auto reply = std::move(call.reply);
    out.call.reply = [reply = std::move(reply)](bool ok, router::Answer value) {
        reply(ok, value.write());
    };
    return out;
}

bool dispatch_page_call(const router::CommandTable& table, app::App& app, platform::IpcCall ipc) {
    PageCall page = to_command_call(std::move(ipc));
    if (!page.args_fault.empty()) {
        if (!table.find(page.call.name)) return false;
        page.call.reply(false, router::Json(page.args_fault));
        return true;
    }
    return router::trace_command_dispatch(table, &app, std::move(page.call));
}

}  // namespace

int run_application(platform::Shell& shell, const RunOptions& options) {
    start_logger();
    // Writes to a child that died fail with EPIPE instead of ending us, and
    // orphaned grandchildren stay ours so exit can still find and end them.
    platform::ignore_sigpipe();
    (void)platform::set_child_subreaper();
    // What a killed run of ours left half-written goes before anyone looks.
    remove_leftover_temp_files_at_start();
    make_data_directory_private();

    auto owned_app = std::make_unique<app::App>(shell);
    app::App& app = *owned_app;
    app.manage<terminal::TerminalState>();
    app.manage<voice::VoiceState>();
    app.manage<heartbeat::HeartbeatStore>();
    app::set_current(&app);

    auto ctx = build_packaged_context();
    if (!ctx) {
        std::cerr << "error while creating the generated application context: " << ctx.error() << '\n';
        return 101;
    }
    const router::CommandTable& table = router::command_table();
    const assets::AssetTable* assets = ctx->assets;

    platform::ShellHandlers handlers;
    handlers.content_security_policy = ctx->content_security_policy;
    handlers.assets = [assets](std::string_view path) -> std::optional<platform::AssetResponse> {
        std::string key = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
        auto bytes = assets->get(key);
        if (!bytes) return std::nullopt;
        return platform::AssetResponse{std::move(*bytes), assets->mime(key).value_or("application/octet-stream")};
    };
    handlers.ipc = [&table, &app](platform::IpcCall call) {
        return dispatch_page_call(table, app, std::move(call));
    };
    handlers.window_event = [&shell](const std::string& label, platform::WindowEventKind kind) {
        exit_cleanup::on_main_window_close_requested(shell, label, kind);
    };
    handlers.setup = [&app, &options]() -> Result<void> {
        QV_TRY(setup::setup_app(app));
        if (options.after_setup) options.after_setup(app);
        return {};
    };
    handlers.run_event = [](const platform::RunEvent& e) { exit_cleanup::on_run_event(e); };
    handlers.dispose = [] { setup::on_updater_before_exit(); };

    int code = shell.run(ctx->windows, std::move(handlers));
    // Commands still under way use the app, the shell and the program's
    // statics: they end before any of those go, or the app stays theirs.
    if (!runtime::stop_within(kTaskGrace)) {
        (void)owned_app.release();
        return code;
    }
    app::set_current(nullptr);
    return code;
}

int app_main(const std::vector<std::string>& args) {
    if (wants_frontend_check(args)) {
        auto ctx = build_packaged_context();
        if (!ctx) {
            std::cerr << ctx.error() << '\n';
            return 101;
        }
        return verify_frontend_assets(*ctx, std::cout, std::cerr);
    }

    start_logger();
    migrate_data_directory(std::cout, std::cerr);
    make_data_directory_private();
    // A second start on this profile would run the scheduler, heartbeat and
    // bridge twice: it hands over to the running program instead.
    auto instance = take_profile_or_hand_over(std::cerr);
    if (instance.exit_code) return *instance.exit_code;
    (void)accounting::write_awal_process_check_script();
    lifecycle::append_lifecycle_event("app-process-start", executable_details());

    auto current = platform::get_env(kBrowserArgsVariable);
    if (auto updated = browser_arguments_update(current)) {
        if (!platform::set_env(kBrowserArgsVariable, *updated)) {
            std::cerr << "failed to set " << kBrowserArgsVariable << '\n';
            return 101;
        }
    }

    crash::install_crash_hook();

    // A fatal error on the main thread ends start-up with 101, recorded.
    try {
        auto shell = platform::make_webview_shell();
        PresentOnRequest presenting(instance.instance.get(), *shell);
        const int code = run_application(*shell);
        if (runtime::left_running()) {
            // Static destructors would pull data from under those tasks.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return code;
    } catch (...) {
        crash::crash_hook(crash::current_exception_message(), crash::current_exception_location(),
                          crash::current_exception_backtrace());
        return 101;
    }
}

}  // namespace qv::startup
