// Two probes past the core's own commands: any backend operation by name,
// answered with the backend's raw reply text, and a TCP reachability check.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/runtime.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"
#include "probes/ping.hpp"

namespace qv::probes {
namespace {

using router::Invocation;
using router::Json;
using router::Kind;

Result<Json> invoke_api(std::vector<std::string> args) {
    QV_TRY_ASSIGN(std::string reply,
                  runtime::await_blocking("Node API worker failed: ", [args = std::move(args)] {
                      if (args.empty()) return backend::run_node_api(args);
                      // The page may pass any text, so a long one or one that looks
                      // like a file reference travels in a staging file.
                      return backend::run_node_api_staged(
                          args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
                  }));
    return Json(std::move(reply));
}

}  // namespace

void register_commands(router::CommandTable& t) {
    t.add("invoke_api", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto args, inv.arg<std::vector<std::string>>("args"));
        return invoke_api(std::move(args));
    });
    t.add("ping_node", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto host, inv.arg<std::string>("host"));
        QV_TRY_ASSIGN(auto port, inv.arg<std::uint16_t>("port"));
        QV_TRY_ASSIGN(std::string state, ping_node(host, port));
        return Json(std::move(state));
    });
}

}  // namespace qv::probes
