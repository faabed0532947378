#pragma once
// The two ways a continuous-operations call reaches the backend: a list of
// texts, or one operation with one JSON payload. Both read the reply by the
// supervisor's own rule (parse_auto_ops_reply) and make their blocking call
// on the blocking pool, so the calling task's thread stays free.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::continuous_ops {

inline constexpr const char* kWorkerFailed = "Doru Red worker failed: ";

// On the calling thread: the payload as compact JSON (object members sorted),
// staged above 2000 bytes, the staging file gone when this returns.
Result<nlohmann::json> send_auto_ops_request(const std::string& operation,
                                             const nlohmann::json& payload);

// On the blocking pool, waited for.
// With `staged`, every argument after the name travels in a staging file
// when long (see backend/staging.hpp); the files are gone when it returns.
Result<nlohmann::json> run_auto_ops_operation(std::vector<std::string> args, bool staged = false);
Result<nlohmann::json> run_auto_ops_request(std::string operation, nlohmann::json payload);

// Compact JSON text, or the serializer's complaint after `prefix`.
Result<std::string> compact_json(const nlohmann::json& value, const char* prefix);

}  // namespace qv::continuous_ops
