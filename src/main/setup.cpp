#include "main/setup.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "exit_cleanup/exit_cleanup.hpp"
#include "main/app.hpp"
#include "main/asset_table.hpp"
#include "main/crash_log.hpp"
#include "main/lifecycle_log.hpp"
#include "platform/app_shell.hpp"
#include "platform/thread.hpp"

namespace qv::setup {
namespace {

std::once_flag g_resource_once;
std::optional<std::filesystem::path> g_resource_dir;
std::atomic<bool> g_accelerator_keys_disabled{false};
std::atomic<bool> g_cleanup_armed{false};

void publish_resource_dir(const std::optional<std::string>& dir) {
    if (!dir) return;
    std::call_once(g_resource_once, [&] { g_resource_dir = std::filesystem::path(*dir); });
}

void spawn_detached(std::function<void()> body) {
    if (!platform::start_detached_thread(std::move(body))) crash::fatal("failed to spawn thread");
}

void disable_browser_accelerator_keys() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (g_accelerator_keys_disabled.exchange(true)) return;
    bool handed = app::post_to_main(
        [](app::App& app) { (void)app.shell().disable_browser_accelerator_keys("main"); });
    if (!handed) g_accelerator_keys_disabled = false;
}

}  // namespace

std::optional<std::filesystem::path> resource_dir() {
    // Written once on the main thread before any reader thread exists.
    return g_resource_dir;
}

void on_updater_before_exit() {
    // The resource runs its action at most once.
    if (!g_cleanup_armed.exchange(false)) return;
    lifecycle::append_lifecycle_event("updater-resource-cleanup", nlohmann::json::object());
    exit_cleanup::run_exit_cleanup();
}

Result<void> setup_app(app::App& app) {
    platform::Shell& shell = app.shell();
    g_cleanup_armed = true;
    lifecycle::append_lifecycle_event("app-setup-complete", nlohmann::json::object());
    publish_resource_dir(shell.resource_dir());

    if (shell.has_window("main")) {
        auto icon = assets::packaged_assets().get("/icon.png");
        if (!icon) return err("window icon missing from the packaged assets");
        QV_TRY(shell.set_icon_png("main", *icon));
        (void)shell.focus("main");
        spawn_detached(disable_browser_accelerator_keys);
    }
    return {};
}

}  // namespace qv::setup
