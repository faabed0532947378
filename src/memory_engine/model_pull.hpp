#pragma once
// Having the running model server download a model, with one progress event
// per line of its streamed answer.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::memory_engine {

inline constexpr std::string_view kPullProgressEvent = "ollama-pull-progress";

// Receives each progress payload as its line arrives.
using PullProgressFn = std::function<void(const nlohmann::json& payload)>;

// "complete", or a memory error (area `model`, or the probe's `service`).
Result<std::string> pull_ollama_model(const std::string& model_id, const PullProgressFn& progress);

// The memory error for an `error` text of the server's stream.
std::string classify_pull_error(std::string_view server_text);

// The event payload for one parsed progress line.
nlohmann::json pull_progress_payload(const std::string& model_id, const nlohmann::json& line);

}  // namespace qv::memory_engine
