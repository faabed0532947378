// The nine page commands of the native browser pane. They run as async tasks
// and hand every window request to the main thread.
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "native_browser/native_browser.hpp"
#include "platform/app_shell.hpp"

namespace qv::native_browser {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// Runs `work` on the main thread and waits for its result.
template <class T>
T on_main(std::function<T(platform::Shell&)> work, T fallback) {
    // std::promise is move-only, so a shared pointer lets the posted lambda be copied while both
    // sides reach the same promise. Call this off the main thread: get() below holds the calling
    // thread until the posted task has run.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // A refused post means nothing will set the promise, so the fallback is returned before get()
    // could wait on it.
    if (!app::post_to_main([work, promise](app::App& app) { promise->set_value(work(app.shell())); }))
        return fallback;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fallback;
    }
}

Result<void> request(std::function<Result<void>(platform::Shell&)> work) {
    return on_main<Result<void>>(std::move(work), err("The application is not running"));
}

// Also false when the application takes no work, so callers then answer as they would without a
// pane. The answer is a snapshot: the request that follows it is a separate task on the main
// thread.
bool pane_exists() {
    return on_main<bool>([](platform::Shell& s) { return s.has_child_view(kLabel); }, false);
}

void emit_location(const std::string& url, bool new_window) {
    if (auto* app = app::current()) {
        nlohmann::ordered_json payload = {{"url", url}, {"newWindow", new_window}};
        // The replace handler turns invalid UTF-8 in an address into U+FFFD; the default one would
        // throw from dump(), here inside a webview callback.
        app->shell().emit("native-browser-location", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// What WebKit reports is re-serialised so the page sees one form.
std::string serialised(const std::string& raw) {
    // An address the parser refuses is passed on as it came, so the event still goes out.
    auto parsed = url::parse(raw);
    return parsed ? parsed->href : raw;
}

// Reads and checks every argument before touching the window, then either reuses the pane or
// builds it; both paths end by making it visible.
Result<Json> open(Invocation& inv) {
    QV_TRY_ASSIGN(auto text, inv.arg<std::string>("url"));
    QV_TRY_ASSIGN(auto x, inv.arg<double>("x"));
    QV_TRY_ASSIGN(auto y, inv.arg<double>("y"));
    QV_TRY_ASSIGN(auto width, inv.arg<double>("width"));
    QV_TRY_ASSIGN(auto height, inv.arg<double>("height"));
    // Traced ahead of validation, so a refused address or rectangle shows up in the log too, with
    // the numbers as the page sent them.
    std::fprintf(stderr, "[native-browser] open requested: %s at %s,%s %sx%s\n", text.c_str(),
                 trace_number(x).c_str(), trace_number(y).c_str(), trace_number(width).c_str(),
                 trace_number(height).c_str());
    QV_TRY_ASSIGN(auto target, parse_native_browser_url(text));
    QV_TRY_ASSIGN(auto b, check_native_browser_bounds(x, y, width, height));
    if (pane_exists()) {
        // Capturing `b` by reference works because request() waits for the task. Bounds and
        // address are set before the pane is shown, so a hidden pane reappears in its new place; a
        // failing step returns at once and leaves the earlier ones applied.
        QV_TRY(request([&](platform::Shell& s) { return s.set_child_view_bounds(kLabel, b.x, b.y, b.width, b.height); }));
        QV_TRY(request([&](platform::Shell& s) { return s.navigate_child_view(kLabel, target.href); }));
        QV_TRY(request([](platform::Shell& s) { return s.set_child_view_visible(kLabel, true); }));
        std::fprintf(stderr, "[native-browser] reused existing WebView2 surface\n");
        return nullptr;
    }
    if (!on_main<bool>([](platform::Shell& s) { return s.has_window("main"); }, false))
        return err("Quorvel main window is unavailable.");
    platform::ChildViewSpec spec;
    spec.label = kLabel;
    spec.parent = "main";
    spec.url = target.href;
    spec.x = b.x;
    spec.y = b.y;
    spec.width = b.width;
    spec.height = b.height;
    spec.on_load = [](const std::string& raw, bool finished) {
        if (!finished) return;
        const std::string u = serialised(raw);
        std::fprintf(stderr, "[native-browser] page loaded: %s\n", u.c_str());
        emit_location(u, false);
    };
    // Returning false refuses the window; the main page gets the address with `newWindow` true and
    // can decide what to do with it.
    spec.on_new_window = [](const std::string& raw) {
        emit_location(serialised(raw), true);
        return false;
    };
    auto built = request([spec](platform::Shell& s) { return s.create_child_view(spec); });
    if (!built) return err("Could not create the native browser: " + built.error());
    QV_TRY(request([](platform::Shell& s) { return s.set_child_view_visible(kLabel, true); }));
    std::fprintf(stderr, "[native-browser] child WebView2 surface created\n");
    return nullptr;
}

Result<Json> set_bounds(Invocation& inv) {
    QV_TRY_ASSIGN(auto x, inv.arg<double>("x"));
    QV_TRY_ASSIGN(auto y, inv.arg<double>("y"));
    QV_TRY_ASSIGN(auto width, inv.arg<double>("width"));
    QV_TRY_ASSIGN(auto height, inv.arg<double>("height"));
    QV_TRY_ASSIGN(auto b, check_native_browser_bounds(x, y, width, height));
    if (!pane_exists()) return err("Native browser is not running.");
    QV_TRY(request([&](platform::Shell& s) { return s.set_child_view_bounds(kLabel, b.x, b.y, b.width, b.height); }));
    std::fprintf(stderr, "[native-browser] bounds updated: %s,%s %sx%s\n", trace_number(x).c_str(),
                 trace_number(y).c_str(), trace_number(width).c_str(), trace_number(height).c_str());
    return nullptr;
}

Result<Json> navigate(Invocation& inv) {
    QV_TRY_ASSIGN(auto text, inv.arg<std::string>("url"));
    std::fprintf(stderr, "[native-browser] navigate requested: %s\n", text.c_str());
    // The address is judged before the pane is looked for, so a bad one gives the URL error even
    // when no pane exists.
    QV_TRY_ASSIGN(auto target, parse_native_browser_url(text));
    if (!pane_exists()) return err("Native browser is not running.");
    QV_TRY(request([&](platform::Shell& s) { return s.navigate_child_view(kLabel, target.href); }));
    return nullptr;
}

// Requests that need a pane.
router::Body needs_pane(std::function<Result<void>(platform::Shell&)> work) {
    // `work` is captured by value since the returned body outlives this call. The pane is looked
    // up on each run, as it may have been opened or closed since registration.
    return [work](Invocation&) -> Result<Json> {
        if (!pane_exists()) return err("Native browser is not running.");
        QV_TRY(request(work));
        return nullptr;
    };
}

// Requests that do nothing without a pane.
router::Body if_pane(std::function<Result<void>(platform::Shell&)> work) {
    return [work](Invocation&) -> Result<Json> {
        // Null is also the success answer, so hiding or closing an absent pane counts as done.
        if (!pane_exists()) return nullptr;
        QV_TRY(request(work));
        return nullptr;
    };
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("native_browser_open", Kind::Async, open);
    t.add("native_browser_set_bounds", Kind::Async, set_bounds);
    t.add("native_browser_navigate", Kind::Async, navigate);
    t.add("native_browser_reload", Kind::Async,
          needs_pane([](platform::Shell& s) { return s.reload_child_view(kLabel); }));
    // Shell has no history call, so back and forward run as script in the pane's own page; at
    // either end of the history the script does nothing.
    t.add("native_browser_go_back", Kind::Async,
          needs_pane([](platform::Shell& s) { return s.eval_child_view(kLabel, "window.history.back()"); }));
    t.add("native_browser_go_forward", Kind::Async,
          needs_pane([](platform::Shell& s) { return s.eval_child_view(kLabel, "window.history.forward()"); }));
    // Hiding keeps the view, so a later open takes the reuse path; after a close the next open has
    // to build a new one.
    t.add("native_browser_hide", Kind::Async,
          if_pane([](platform::Shell& s) { return s.set_child_view_visible(kLabel, false); }));
    t.add("native_browser_show", Kind::Async,
          if_pane([](platform::Shell& s) { return s.set_child_view_visible(kLabel, true); }));
    t.add("native_browser_close", Kind::Async,
          if_pane([](platform::Shell& s) { return s.close_child_view(kLabel); }));
}

}  // namespace qv::native_browser
