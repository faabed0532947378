/*
 * Turns operations and payloads into backend runs and parses their replies. The two run_ functions
 * move their inputs into a closure for the blocking pool and wait for it; the payload variant does
 * its work through send_auto_ops_request.
 */
#include "continuous_ops/auto_ops.hpp"

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "backend/envelope.hpp"
#include "backend/runner.hpp"
#include "backend/staging.hpp"

namespace qv::continuous_ops {

// dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary error.
Result<std::string> compact_json(const nlohmann::json& value, const char* prefix) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return err(std::string(prefix) + e.what());
    }
}

Result<nlohmann::json> send_auto_ops_request(const std::string& operation,
                                             const nlohmann::json& payload) {
    QV_TRY_ASSIGN(std::string text,
                  compact_json(payload, "Failed to serialize Doru Red request: "));
    const backend::StagedArgument staged = backend::spill_long_argument(text);
    auto reply = backend::run_node_api({operation, staged.argument});
    // Removed only after the run has read it, but before the reply is checked, so a failed run
    // leaves no file behind.
    backend::remove_staging_file(staged);
    if (!reply) return std::move(reply).take_error();
    return backend::parse_auto_ops_reply(*reply);
}

// `args` must hold at least the operation name, since the staged path takes front().
Result<nlohmann::json> run_auto_ops_operation(std::vector<std::string> args, bool staged) {
    return runtime::await_blocking(
        kWorkerFailed, [args = std::move(args), staged]() -> Result<nlohmann::json> {
            QV_TRY_ASSIGN(
                std::string reply,
                staged ? backend::run_node_api_staged(
                             args.front(), std::vector<std::string>(args.begin() + 1, args.end()))
                       : backend::run_node_api(args));
            return backend::parse_auto_ops_reply(reply);
        });
}

Result<nlohmann::json> run_auto_ops_request(std::string operation, nlohmann::json payload) {
    return runtime::await_blocking(
        kWorkerFailed, [operation = std::move(operation), payload = std::move(payload)] {
            return send_auto_ops_request(operation, payload);
        });
}

}  // namespace qv::continuous_ops
