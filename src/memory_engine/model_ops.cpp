/*
 * Tests whether a model can produce embeddings, and deletes a model. The test posts a fixed
 * sentence to the local server and checks the reply in stages, from no answer over the HTTP status
 * and the JSON syntax to the vector itself, so each failure gets its own sentence. Deletion runs
 * the engine's `rm` command as a child process and reports its error output. Neither function
 * takes the setup lock.
 */
#include "memory_engine/model_ops.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "memory_engine/engine.hpp"
#include "memory_engine/local_server.hpp"
#include "memory_engine/memory_error.hpp"
#include "platform/process.hpp"
#include "util/json_utf8.hpp"

namespace qv::memory_engine {

using nlohmann::json;

bool embedding_reply_usable(const json& reply) {
    if (!reply.is_object()) return false;
    const auto it = reply.find("embeddings");
    if (it == reply.end() || !it->is_array() || it->empty()) return false;
    // The request holds one input, so only the first vector matters; further ones are ignored.
    const json& vector = it->front();
    if (!vector.is_array() || vector.size() != kEmbeddingWidth) return false;
    for (const auto& v : vector) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
    }
    // A vector of zeros has the right shape but no direction to compare by, so one nonzero number
    // is required.
    for (const auto& v : vector) {
        if (v.get<double>() != 0.0) return true;
    }
    return false;
}

Result<std::string> verify_ollama_memory(const std::string& model_id) {
    QV_TRY_ASSIGN(auto client, memory_http_client(120));
    nlohmann::ordered_json request;
    request["model"] = model_id;
    request["input"] = kReadinessInput;
    const std::string body = request.dump();
    LocalReply reply = exchange_local(client, ollama_url("/api/embed"), &body);
    if (!reply.answered)
        return memory_error("verify", "embedding_unreachable", msg::kEmbeddingUnreachable);
    if (reply.status < 200 || reply.status > 299)
        return memory_error("verify", "embedding_failed", msg::embedding_failed(reply.status));
    // Parsing without exceptions turns a malformed body into a discarded value, which becomes an
    // ordinary memory error.
    json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return memory_error("verify", "embedding_invalid", msg::kEmbeddingNotJson);
    if (!embedding_reply_usable(doc))
        return memory_error("verify", "embedding_invalid", msg::kEmbeddingInvalid);
    return std::string("ready");
}

Result<std::string> delete_ollama_model(const std::string& model_id) {
    // The id is one argument of the engine's command line: one that begins
    // with a dash would be read as an option of `rm`.
    if (!model_id.empty() && model_id.front() == '-')
        return err("Failed to delete model: a model id cannot begin with \"-\".");
    platform::SpawnOptions o;
    // When no executable is found the bare name is tried, and a failure then shows up as a spawn
    // error.
    o.program = find_ollama_executable().value_or("ollama");
    o.args = {"rm", model_id};
    o.env = platform::current_environment();
    o.std_out = platform::Stdio::pipe();
    o.std_err = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) return err("Failed to run ollama rm: " + child.error());
    auto out = child->collect();
    // A command that ran but left no exit status counts as a failure to run, not as a refused
    // deletion.
    if (!out || !out->status)
        return err("Failed to run ollama rm: " +
                   (out ? std::string("no exit status") : out.error()));
    // Error output can be arbitrary bytes, so it is made valid UTF-8 before it joins the message.
    if (!out->status->success())
        return err("Failed to delete model: " + qv::json::to_valid_utf8(out->err));
    return std::string("deleted");
}

}  // namespace qv::memory_engine
