#pragma once
// The client side of the local model server on 127.0.0.1:11434: the HTTP
// client every memory step uses, the probe of its model list, model-name
// comparison and the listing the page shows.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace qv::json {
template <class R>
class Record;
}

namespace qv::memory_engine {

// 11434. Test builds honour QV_TEST_OLLAMA_PORT so suites can run side by side.
std::uint16_t ollama_port();
// "127.0.0.1:PORT", the address the engine is told to listen on.
std::string ollama_host();
// "http://127.0.0.1:PORT" followed by `path`.
std::string ollama_url(std::string_view path);

// No proxy, no redirects, 3 s to connect, `request_seconds` for the whole
// exchange. Fails with the memory error `http_client`.
Result<http::Client> memory_http_client(int request_seconds);

// What one exchange with the local server came to.
struct LocalReply {
    bool answered = false;  // a response head arrived and the body was read
    int status = 0;
    std::string body;
};
// POST when `post_body` is given (as JSON), else GET. The body is read only
// for a 2xx status.
LocalReply exchange_local(http::Client& client, const std::string& url,
                          const std::string* post_body = nullptr);

// The server's parsed reply to /api/tags (an object with a `models` array),
// or a memory error of area `service`.
Result<nlohmann::json> probe_ollama_api();

// qwen2.5 -> qwen2.5:latest; a tag (a colon after the last slash) keeps it.
std::string normalize_model_name(std::string_view name);

// The name of one `models` element: its `name`, or `model` when it has no
// `name` key at all; none when the value taken is not a text.
const std::string* model_entry_name(const nlohmann::json& element);

// Whether the server lists the model; a probe failure unchanged.
Result<bool> is_model_installed(std::string_view model_id);

// One installed model as the page sees it.
struct OllamaModelEntry {
    std::string name;
    std::string size;      // "4.66 GB", or empty
    std::string modified;  // the server's modified_at, or empty
    static const json::Record<OllamaModelEntry>& json_record();
};

// The page's view of the installed models, in the server's order.
Result<std::vector<OllamaModelEntry>> list_ollama_models();

// "4.66 GB" for 4661224676 bytes; empty for a size that is not a
// non-negative whole number written without point or exponent.
std::string model_size_text(const nlohmann::json& size);

}  // namespace qv::memory_engine
