#include "main/app_main.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "accounting/awal_tools.hpp"
#include "app/app.hpp"
#include "app/lifecycle_log.hpp"
#include "app/router.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "main/app_context.hpp"
#include "main/crash_log.hpp"
#include "main/setup.hpp"
#include "main/startup.hpp"
#include "main/verify_assets.hpp"
#include "platform/app_shell.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "terminal/terminal_state.hpp"
#include "util/text.hpp"
#include "voice/voice_state.hpp"

namespace qv::startup {
namespace {

void start_logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = spdlog::stderr_color_mt("quorvel");
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::err);
        // SPDLOG_LEVEL=info (or "debug", "quorvel=trace", ...) widens it.
        spdlog::cfg::load_env_levels();
    });
}

nlohmann::json executable_details() {
    auto exe = platform::current_executable_path();
    nlohmann::json path = nullptr;
    if (exe && text::is_valid_utf8(exe->string())) path = exe->string();
    return {{"executable", path}};
}

// Reply values go to the page as JSON text; the shell makes them the value
// that resolves or rejects the page's promise.
router::CommandCall to_command_call(platform::IpcCall call) {
    router::CommandCall out;
    out.name = std::move(call.name);
    out.window = std::move(call.window_label);
    out.raw_body = call.raw_body;
    if (!out.raw_body) {
        out.args = nlohmann::json::parse(call.body, nullptr, /*allow_exceptions=*/false);
        if (out.args.is_discarded()) out.args = nlohmann::json();
    }
    auto reply = std::move(call.reply);
    out.reply = [reply = std::move(reply)](bool ok, nlohmann::json value) {
        reply(ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    return out;
}

}  // namespace

int run_application(platform::Shell& shell, const RunOptions& options) {
    // Writes to a child that died fail with EPIPE instead of ending us, and
    // orphaned grandchildren stay ours so exit can still find and end them.
    platform::ignore_sigpipe();
    (void)platform::set_child_subreaper();

    app::App app(shell);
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
        return router::trace_command_dispatch(table, &app, to_command_call(std::move(call)));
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
        return run_application(*shell);
    } catch (...) {
        crash::crash_hook(crash::current_exception_message(), crash::current_exception_location(),
                          crash::current_exception_backtrace());
        return 101;
    }
}

}  // namespace qv::startup
