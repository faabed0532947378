#pragma once
// The page's command calls: the dispatch trace and the router.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command.hpp"

namespace qv::router {

struct CommandCall {
    std::string name;
    Json args = Json::object();
    // The page sent a raw byte body instead of JSON.
    bool raw_body = false;
    std::string window = "main";
    // Called exactly once: (true, value) or (false, error value). A handler
    // that takes a Json gets the answer as a generic value; the page and
    // qv-invoke take the Answer and send its text.
    std::function<void(bool ok, Answer value)> reply;
};

// Finds the command by exact name and runs it (synchronous) or starts its task
// (asynchronous). False when no command has that name: no reply was sent.
bool route_command(const CommandTable& table, app::App* app, CommandCall call);
// The registered command handler: route_command with optional trace lines on
// standard error while DRAVIK_STARTUP_DIAGNOSTICS exists.
bool trace_command_dispatch(const CommandTable& table, app::App* app, CommandCall call);

std::string not_found_text(const std::string& name);

}  // namespace qv::router
