/*
 * Talks to the model server over loopback HTTP and turns its replies into checked JSON, yes-or-no
 * answers and display rows. probe_ollama_api is the centre: it builds a client, runs one exchange
 * and returns the document only if it holds a `models` array. is_model_installed and
 * list_ollama_models both start from that probe, so they index the array without checking again
 * and pass its errors on unchanged.
 */
#include "memory_engine/local_server.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory_engine/memory_error.hpp"
#include "platform/env.hpp"
#include "util/json_record.hpp"

namespace qv::memory_engine {

using nlohmann::json;

std::uint16_t ollama_port() {
#if defined(QV_TEST_SEAMS)
    if (auto v = platform::get_env("QV_TEST_OLLAMA_PORT"); v && !v->empty()) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        // The whole text must be a number from 1 to 65535: "8080x" stops at the "x", fails the end
        // test and falls back to 11434. The range also makes the cast lossless.
        if (ec == std::errc() && end == v->data() + v->size() && port > 0 && port <= 65535)
            return static_cast<std::uint16_t>(port);
    }
#endif
    return 11434;
}

std::string ollama_host() {
    return fmt::format("127.0.0.1:{}", ollama_port());
}

std::string ollama_url(std::string_view path) {
    return fmt::format("http://{}{}", ollama_host(), path);
}

Result<http::Client> memory_http_client(int request_seconds) {
    http::ClientOptions o;
    o.https_only = false;
    o.no_proxy = true;
    o.connect_timeout = std::chrono::seconds(3);
    o.total_timeout = std::chrono::seconds(request_seconds);
    auto client = http::Client::create(o);
    if (!client) return memory_error("service", "http_client", msg::kHttpClient);
    return client;
}

// Check `answered` before using the rest: after a broken transfer the status and part of the body
// may already be filled in.
LocalReply exchange_local(http::Client& client, const std::string& url,
                          const std::string* post_body) {
    LocalReply reply;
    bool read_body = false;
    auto on_head = [&](const http::ResponseHead& head) {
        reply.status = head.status;
        read_body = head.status >= 200 && head.status <= 299;
        return read_body;  // an error status needs no body
    };
    auto on_body = [&](std::string_view piece) {
        reply.body.append(piece);
        return true;
    };
    http::Exchange ex = post_body ? client.post(url, {"Content-Type: application/json"}, *post_body,
                                                on_head, on_body)
                                  : client.get(url, on_head, on_body);
    // A 404 is stopped on purpose by on_head and still counts as answered, with an empty body. A
    // 200 cut off halfway is neither completed nor stopped that way, so it does not.
    reply.answered = ex.head.has_value() && (ex.completed || (ex.stopped && !read_body));
    return reply;
}

Result<json> probe_ollama_api() {
    QV_TRY_ASSIGN(auto client, memory_http_client(4));
    LocalReply reply = exchange_local(client, ollama_url("/api/tags"));
    if (!reply.answered) return memory_error("service", "unreachable", msg::kUnreachable);
    if (reply.status < 200 || reply.status > 299)
        return memory_error("service", "api_status", msg::kApiStatus);
    // With exceptions off, bad JSON yields a discarded value, which is tested next.
    json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return memory_error("service", "invalid_response", msg::kInvalidData);
    // The order matters: indexing a value that is not an object would throw, and indexing a
    // missing key would insert a null.
    if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array())
        return memory_error("service", "invalid_response", msg::kNotCompatible);
    return doc;
}

std::string normalize_model_name(std::string_view name) {
    const auto slash = name.rfind('/');
    // Only the part after the last slash is searched, so the port in "host:5000/m" is not taken
    // for a tag and the result is "host:5000/m:latest".
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string out(name);
    if (last.find(':') == std::string_view::npos) out += ":latest";
    return out;
}

// The pointer leads into `element` and is valid only while that document lives unchanged.
const std::string* model_entry_name(const json& element) {
    if (!element.is_object()) return nullptr;
    auto it = element.find("name");
    if (it == element.end()) it = element.find("model");
    if (it == element.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

Result<bool> is_model_installed(std::string_view model_id) {
    QV_TRY_ASSIGN(json doc, probe_ollama_api());
    const std::string wanted = normalize_model_name(model_id);
    for (const auto& element : doc["models"]) {
        const std::string* name = model_entry_name(element);
        // Both sides are normalized, so asking for "qwen2.5" matches a listed "qwen2.5:latest".
        if (name && normalize_model_name(*name) == wanted) return true;
    }
    return false;
}

std::string model_size_text(const json& size) {
    // The parser keeps a non-negative whole number without point or exponent
    // as an unsigned integer; everything else is some other type.
    if (!size.is_number_unsigned()) return "";
    const auto bytes = size.get<std::uint64_t>();
    // Counts decimal gigabytes: 1073741824 bytes give "1.07 GB", and 0 gives "0.00 GB".
    return fmt::format("{:.2f} GB", static_cast<double>(bytes) / 1e9);
}

const qv::json::Record<OllamaModelEntry>& OllamaModelEntry::json_record() {
    using R = OllamaModelEntry;
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const qv::json::Record<R> r("OllamaModelEntry",
                                       {
                                           qv::json::field<&R::name>("name"),
                                           qv::json::field<&R::size>("size"),
                                           qv::json::field<&R::modified>("modified"),
                                       });
    return r;
}

Result<std::vector<OllamaModelEntry>> list_ollama_models() {
    QV_TRY_ASSIGN(json doc, probe_ollama_api());
    std::vector<OllamaModelEntry> out;
    for (const auto& element : doc["models"]) {
        const std::string* name = model_entry_name(element);
        // An element without a usable name is left out, while a missing size or date only leaves
        // its field empty.
        if (!name) continue;
        OllamaModelEntry entry;
        entry.name = *name;
        entry.size = element.contains("size") ? model_size_text(element["size"]) : "";
        const auto modified = element.find("modified_at");
        if (modified != element.end() && modified->is_string())
            entry.modified = modified->get<std::string>();
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace qv::memory_engine
