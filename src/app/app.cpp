#include "app/app.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/app_shell.hpp"

namespace qv::app {
namespace {
// Guards the pointer against an application that is going away while a
// background thread posts to it.
std::mutex g_mu;
App* g_app = nullptr;
}  // namespace

void App::emit(const std::string& event, const nlohmann::json& payload) {
    shell_.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

App* current() {
    std::lock_guard lock(g_mu);
    return g_app;
}

void set_current(App* app) {
    std::lock_guard lock(g_mu);
    g_app = app;
}

bool post_to_main(std::function<void(App&)> work) {
    std::lock_guard lock(g_mu);
    if (!g_app) return false;
    App* app = g_app;
    // The shell drops posted work once its loop has ended.
    app->shell().post_main([work = std::move(work)] {
        if (App* a = current()) work(*a);
    });
    return true;
}

}  // namespace qv::app
