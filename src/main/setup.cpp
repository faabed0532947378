/*
 * Finishes the application in a fixed order: it arms the exit cleanup, publishes the resource
 * folder and installs the forced pass, then, given a window system, creates the windows and starts
 * the local workers. Work that must wait or may be slow runs on detached threads; those that need
 * the App reach it through a post to the main loop. Two process-wide atomics keep the webview's
 * configuration and the exit cleanup from running twice. A step that fails ends the setup with its
 * error, and the later steps do not run.
 */
#include "main/setup.hpp"

#include "app/resources.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "app/lifecycle_log.hpp"
#include "backend/bridge.hpp"
#include "backend/off_thread.hpp"
#include "backend/runtime_paths.hpp"
#include "backend/spare_runtime.hpp"
#include "backend/tunnel.hpp"
#include "exit_cleanup/exit_cleanup.hpp"
#include "main/asset_table.hpp"
#include "main/crash_log.hpp"
#include "main/operator_windows.hpp"
#include "platform/app_shell.hpp"
#include "platform/opener.hpp"
#include "platform/thread.hpp"
#include "scheduler/scheduler_thread.hpp"
#include "settings/runtime_mode.hpp"
#include "zara_rezizi_native_renderer/pipe_server.hpp"

namespace qv::setup {
namespace {

// Claimed before the main webview is configured and given back when the post is refused, so a
// later call can try again.
std::atomic<bool> g_accelerator_keys_disabled{false};
// True from the start of setup until the exit hook claims the cleanup; while it is false the hook
// does nothing.
std::atomic<bool> g_cleanup_armed{false};

// Callers get no result to test: a thread that cannot start goes to crash::fatal.
void spawn_detached(std::function<void()> body) {
    if (!platform::start_detached_thread(std::move(body))) crash::fatal("failed to spawn thread");
}

// A page may only send the user's browser to web and mail addresses; any
// other scheme (file:, custom handlers) would reach the desktop's opener.
void open_new_window_externally(const std::string& url) {
    if (url.empty() || !is_external_link(url)) return;
    (void)platform::open_path(url);
}

// The main page's webview, once per process: the browser's own shortcuts
// off, and new windows go to the default browser instead of a webview.
void configure_main_webview() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The exchange sets the flag and reads its old value in one step, so of two concurrent calls
    // only one goes on to post.
    if (g_accelerator_keys_disabled.exchange(true)) return;
    bool handed = app::post_to_main([](app::App& app) {
        (void)app.shell().disable_browser_accelerator_keys("main");
        (void)app.shell().redirect_new_windows("main", open_new_window_externally);
    });
    if (!handed) g_accelerator_keys_disabled = false;
}

void report_startup_diagnostics() {
    // The script reports once when it runs and again after its own 10 seconds, so the reports come
    // roughly 5 and 15 seconds after this thread starts.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)app::post_to_main([](app::App& app) {
        if (auto r = app.shell().eval_script("main", startup_diagnostic_script()); !r) {
            std::fprintf(stderr, "[frontend-diagnostic] eval failed: %s\n", r.error().c_str());
        }
    });
}

void auto_start_bridge() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto r = bridge::start_bridge_process(std::nullopt);
    // A failed start costs only the bridge: no status event is sent, and the application runs on.
    if (!r) {
        std::fprintf(stderr, "[Bridge] Auto-start failed: %s\n", r.error().c_str());
        return;
    }
    // The page asked for the bridge's state when it opened, before this
    // start; it shows the answer of bridge_status as it comes now.
    (void)app::post_to_main([status = std::move(r).value()](app::App& app) {
        app.emit(std::string(kBridgeStatusEvent), status);
    });
}

}  // namespace

// The script runs itself once evaluated. Its first report describes the page, with at most 30
// broken images, 20 scripts and 500 characters of text; the second fetches three assets and gives
// their status, type and size. A failed fetch becomes an entry with an error, so it does not
// reject Promise.all and lose the other results. Without the page's ipc bridge, send does nothing.
const char* startup_diagnostic_script() {
    // A literal with static storage: the pointer stays valid for the whole run and is not to be
    // freed. The text ends at the closing parenthesis followed by JS and a quote, so the script
    // must not contain that sequence.
    return R"JS((function () {
  var send = function (message) {
    var bridge = window.__QV__;
    if (!bridge || !bridge.ipc) return;
    bridge.invoke('frontend_diagnostic_log', { message: message }).catch(function () {});
  };
  var selected = function () {
    try { var v = window.localStorage.getItem('qv_selected_non_personal_business_id'); return v === undefined ? null : v; }
    catch (e) { return null; }
  };
  var brokenImages = function () {
    var out = [];
    var images = document.images || [];
    for (var i = 0; i < images.length && out.length < 30; i++) {
      var img = images[i];
      if (img.complete && img.naturalWidth === 0) out.push({ src: img.currentSrc || img.src, alt: img.alt });
    }
    return out;
  };
  var root = document.getElementById('root');
  var gate = null;
  var first = root ? root.firstElementChild : null;
  if (first) {
    var cs = window.getComputedStyle(first);
    var box = first.getBoundingClientRect();
    gate = { display: cs.display, visibility: cs.visibility, opacity: cs.opacity, color: cs.color,
             background: cs.backgroundColor, position: cs.position, zIndex: cs.zIndex,
             width: box ? box.width : 0, height: box ? box.height : 0 };
  }
  var bodyStyle = document.body ? window.getComputedStyle(document.body) : null;
  var scripts = [];
  var all = document.scripts || [];
  for (var j = 0; j < all.length && j < 20; j++) scripts.push(all[j].src || '[inline]');
  send(JSON.stringify({
    href: String(window.location.href),
    readyState: document.readyState,
    title: document.title,
    rootText: root ? String(root.innerText || '').slice(0, 500) : '',
    rootHtmlLength: root ? root.innerHTML.length : 0,
    gate: gate,
    body: { opacity: bodyStyle ? bodyStyle.opacity : '', visibility: bodyStyle ? bodyStyle.visibility : '' },
    scripts: scripts,
    selectedBusiness: selected(),
    brokenImages: brokenImages()
  }));
  setTimeout(function () {
    var paths = ['/orb/AI_Orb3.png', '/orb/AI_Orb8.mp4', '/AgentsPics/Agent_Female1.jpg'];
    Promise.all(paths.map(function (path) {
      return fetch(new URL(path, window.location.href).href)
        .then(function (r) {
          return r.arrayBuffer().then(function (b) {
            return { path: path, status: r.status, type: r.headers.get('content-type'), bytes: b.byteLength };
          });
        })
        .catch(function (e) { return { path: path, error: String(e) }; });
    })).then(function (assets) {
      send(JSON.stringify({ kind: 'startup-assets', selectedBusiness: selected(), assets: assets,
                            brokenImages: brokenImages() }));
    });
  }, 10000);
})();)JS";
}

// Compares the whole text before the first colon, so "mailto:a" passes, but an address without a
// colon, with an empty scheme or with a leading space does not.
bool is_external_link(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        // Only ASCII letters are lowered, which keeps the result independent of the locale: "HtTp"
        // becomes "http".
        scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}


void on_updater_before_exit() {
    // The resource runs its action at most once.
    if (!g_cleanup_armed.exchange(false)) return;
    // Logged before the cleanup starts, so the entry does not depend on the cleanup finishing.
    lifecycle::append_lifecycle_event("updater-resource-cleanup", nlohmann::json::object());
    exit_cleanup::run_exit_cleanup();
}

namespace {

// Arming comes first, so the cleanup can run even when a later setup step fails.
void setup_without_windows(app::App& app) {
    g_cleanup_armed = true;
    lifecycle::append_lifecycle_event("app-setup-complete", nlohmann::json::object());
    app::publish_resource_dir(app.shell().resource_dir());
    scheduler::install_forced_pass();
}

}  // namespace

Result<void> setup_app(app::App& app) {
    platform::Shell& shell = app.shell();
    setup_without_windows(app);
    // Tools that run the core without a window system start neither the
    // windows nor the local workers.
    if (!shell.has_window_system()) return {};
    // Windows come before the workers and the has_window test below, which looks for the main
    // window.
    QV_TRY(operator_windows::create_operator_windows(app));
    QV_TRY(zara_rezizi_native_renderer::start_native_renderer_host(app));

    // Without a main window the icon, the webview threads and the spare runtime are skipped, but
    // the workers below still start.
    if (shell.has_window("main")) {
        auto icon = assets::packaged_assets().get("/icon.png");
        if (!icon) return err("window icon missing from the packaged assets");
        QV_TRY(shell.set_icon_png("main", *icon));
        (void)shell.focus("main");
        spawn_detached(configure_main_webview);
        spawn_detached(report_startup_diagnostics);
        // The page's first call finds its runtime started.
        spawn_detached([] {
            // Without bundled paths no spare runtime is prepared, and nothing is reported.
            if (auto paths = backend::bundled_node_paths())
                backend::prepare_startup_spare_runtime(*paths);
        });
    }

    // Each read decides alone for its own group of workers.
    if (settings::read_runtime_mode()) {
        // The detached thread keeps only a pointer, so the App must outlive the scheduler's use of
        // it.
        app::App* scheduled = &app;
        spawn_detached([scheduled] { scheduler::run_scheduler_thread(*scheduled); });
    }
    if (settings::read_runtime_mode()) {
        spawn_detached(auto_start_bridge);
        off_thread::spawn_detached(tunnel::tunnel_watchdog);
    } else {
        std::fprintf(stderr,
                     "[Runtime] Local scheduler, bridge and tunnel watchdog disabled by runtime mode\n");
    }
    return {};
}

}  // namespace qv::setup
