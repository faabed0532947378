#pragma once
// The application handle: the shell the core runs in and the managed states,
// handed by type to commands and hooks.
#include <any>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace qv::platform {
class Shell;
}

namespace qv::app {

class App {
public:
    explicit App(platform::Shell& shell) : shell_(shell) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Shell& shell() { return shell_; }

    // Registers a managed state; each type once.
    template <class T, class... Args>
    T& manage(Args&&... args) {
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *p;
        states_[std::type_index(typeid(T))] = std::move(p);
        return ref;
    }
    template <class T>
    T& state() {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) throw std::logic_error("state not managed");
        return *std::any_cast<std::shared_ptr<T>&>(it->second);
    }

    // Sends an event with a JSON payload to every webview.
    void emit(const std::string& event, const nlohmann::json& payload);

private:
    platform::Shell& shell_;
    std::unordered_map<std::type_index, std::any> states_;
};

// The process's application, set once at start-up (and by test harnesses).
App* current();
void set_current(App* app);

// Hands `work` to the main thread of the current application. False when no
// application is running any more, so late background threads do nothing.
bool post_to_main(std::function<void(App&)> work);

}  // namespace qv::app
