#pragma once
// Calls into this module's commands through the router, in this process.
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "main/router.hpp"

namespace qv::roster {
void register_commands(router::CommandTable& t);

namespace test {

struct Reply {
    bool ok = false;
    nlohmann::json value;
};

inline const router::CommandTable& table() {
    static const router::CommandTable t = [] {
        router::CommandTable table;
        register_commands(table);
        return table;
    }();
    return t;
}

inline Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, nlohmann::json value) {
        promise->set_value({ok, std::move(value)});
    };
    if (!router::route_command(table(), nullptr, std::move(c)))
        return {false, "not registered: " + name};
    return promise->get_future().get();
}

}  // namespace test
}  // namespace qv::roster
