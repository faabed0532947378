#pragma once
// Acting on one model of the running server: the embedding check that tells
// whether it is ready for the agents' memory, and its deletion through the
// engine's own command line.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::memory_engine {

inline constexpr std::size_t kEmbeddingWidth = 768;
inline constexpr std::string_view kReadinessInput = "Quorvel memory readiness check";

// "ready", or a memory error (`http_client`, or area `verify`).
Result<std::string> verify_ollama_memory(const std::string& model_id);

// Whether a parsed /api/embed reply holds a first vector of exactly 768
// finite numbers, not all zero.
bool embedding_reply_usable(const nlohmann::json& reply);

// "deleted", or "Failed to run ollama rm: ..." / "Failed to delete model: ...".
Result<std::string> delete_ollama_model(const std::string& model_id);

}  // namespace qv::memory_engine
