#pragma once
// Runs one page command through the router in this process and waits for its
// answer, as the page would get it.
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/router.hpp"

namespace qv::testing {

struct CommandReply {
    bool ok = false;
    nlohmann::json value;
};

// False in `routed` (and no wait) when the table has no such command.
inline CommandReply call_command(const router::CommandTable& table, const std::string& name,
                                 nlohmann::json args, bool* routed = nullptr) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    router::CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.reply = [promise](bool ok, nlohmann::json value) { promise->set_value({ok, std::move(value)}); };
    const bool found = router::route_command(table, nullptr, std::move(c));
    if (routed) *routed = found;
    if (!found) return {};
    return promise->get_future().get();
}

}  // namespace qv::testing
