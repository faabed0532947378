/*
 * Keeps the process-wide pointer to the running app, null until set_current, and hands events to
 * the shell as compact JSON text.
 */
#include "main/app.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/app_shell.hpp"

namespace qv::app {
namespace {
std::atomic<App*> g_app{nullptr};
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
    // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
    shell_.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

App* current() { return g_app.load(); }
void set_current(App* app) { g_app.store(app); }

}  // namespace qv::app
