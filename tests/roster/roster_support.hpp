/*
 * Gives the roster tests a way to run one command by name: a command table, filled once by
 * register_commands and then reused for later calls, goes to the routing helper, and the outcome
 * comes back as a Reply.
 */
#pragma once
// Calls into this module's commands through the router, in this process.
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/router.hpp"
#include "tools/support/command_call.hpp"

namespace qv::roster {
void register_commands(router::CommandTable& t);

namespace test {

using Reply = testing::CommandReply;

inline const router::CommandTable& table() {
    static const router::CommandTable t = [] {
        router::CommandTable table;
        register_commands(table);
        return table;
    }();
    return t;
}

inline Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    bool routed = false;
    Reply r = testing::call_command(table(), name, std::move(args), &routed);
    // An unknown name becomes a failed Reply, so the test sees which command was missing.
    if (!routed) return {false, "not registered: " + name};
    return r;
}

}  // namespace test
}  // namespace qv::roster
