/*
 * Carries one podcast request from the settings check to the parsed answer. podcast_browse reads
 * the server settings, builds the JSON-RPC call, posts it and hands the collected body to
 * tool_result. The order of its checks decides which message the page sees: a disabled directory
 * is reported before an unsupported action, and that before a missing endpoint.
 */
#include "podcasts/browse.hpp"

#include <charconv>
#include <chrono>

#include <openssl/crypto.h>

#include "platform/env.hpp"
#include "settings/store.hpp"
#include "util/http_client.hpp"
#include "util/unicode.hpp"

#ifndef QV_PODCAST_MCP_ENDPOINT
#define QV_PODCAST_MCP_ENDPOINT ""
#endif

namespace qv::podcasts {
namespace {

constexpr std::string_view kEntryId = "podcast-robot";
constexpr size_t kMaxReplyBytes = 2000000;
// Counted in bytes and before trimming: 199 spaces and two ASCII letters make 201 and are refused.
constexpr size_t kMaxSearchBytes = 200;
constexpr size_t kMaxFeedDigits = 24;
constexpr int kMaxResults = 12;
constexpr auto kTimeLimit = std::chrono::milliseconds(25000);

const std::string kUnsupported = "Unsupported podcast request";
const std::string kNotCompleted = "Podcast service could not complete this request. Please retry.";

// With QV_TEST_SEAMS the variable replaces the limit only if its whole text is a positive number:
// "500" gives 500 ms, while "500ms", "0" and "-5" keep the 25 seconds.
std::chrono::milliseconds time_limit() {
#if defined(QV_TEST_SEAMS)
    if (auto v = platform::get_env("QV_TEST_PODCAST_TIMEOUT_MS"); v && !v->empty()) {
        long ms = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
        if (ec == std::errc() && end == v->data() + v->size() && ms > 0)
            return std::chrono::milliseconds(ms);
    }
#endif
    return kTimeLimit;
}

std::string ca_file() {
    auto v = platform::get_env("DRAVIK_PODCAST_CA_FILE");
    return v ? *v : std::string();
}

// True for empty text too, so a caller that needs a digit tests for emptiness first.
bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An entry matches by its id, even with no endpoint configured, or else by its url. Slashes at the
// end of the entry's url are dropped first, so one ending in "/mcp//" matches an endpoint ending
// in "/mcp".
bool is_directory_entry(const Json& entry, const std::string& endpoint) {
    if (!entry.is_object()) return false;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == kEntryId)
        return true;
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || endpoint.empty()) return false;
    std::string text = url->get<std::string>();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text == endpoint;
}

// Refuses when any entry of the directory is switched off.
Result<void> check_enabled(const Json& servers, const std::string& endpoint) {
    if (!servers.is_array()) return {};
    for (const Json& entry : servers) {
        if (!is_directory_entry(entry, endpoint)) continue;
        // Only a real false switches the directory off; a missing or non-boolean value counts as
        // on, and the loop goes on because a later entry may still refuse.
        auto enabled = entry.find("enabled");
        if (enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>())
            return err("Podcast Robot is disabled. Enable it in Settings > MCP Servers.");
    }
    return {};
}

// Turns malformed JSON into an error result instead of an exception. The error has no text because
// the callers put their own message in its place.
Result<Json> parse_document(std::string_view text) {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return err(std::string());
    return doc;
}

// What the tool answered, by the reply rules in their order.
Result<Json> tool_result(std::string_view body) {
    auto doc = parse_document(body);
    if (!doc) return err("Invalid podcast response");
    // The key alone decides, so an "error" member that holds null is a failure too.
    if (doc->is_object() && doc->contains("error")) return err(kNotCompleted);
    // Null stands for a result that is absent, so a body that is no object, a missing result and
    // one of the wrong type all end in the same message.
    Json result = nullptr;
    if (doc->is_object()) {
        if (auto it = doc->find("result"); it != doc->end()) result = *it;
    }
    if (!result.is_object()) return err("Missing podcast results");
    if (auto it = result.find("isError"); it != result.end() && it->is_boolean() && it->get<bool>())
        return err(kNotCompleted);
    // Structured content wins over the text items and is returned whatever its type.
    if (auto it = result.find("structuredContent"); it != result.end()) return Json(*it);
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return err("Missing podcast results");
    for (const Json& item : *content) {
        if (!item.is_object()) continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        // The first item with a string text decides: if that text is not JSON the reply is
        // refused, and later items are not tried.
        auto parsed = parse_document(text->get_ref<const std::string&>());
        if (!parsed) return err("Invalid podcast results");
        return parsed;
    }
    return err("Missing podcast results");
}

}  // namespace

std::string podcast_endpoint() {
    auto v = platform::get_env("DRAVIK_PODCAST_MCP_ENDPOINT");
    if (v && !v->empty()) return *v;
    return QV_PODCAST_MCP_ENDPOINT;
}

// The action doubles as the tool's name, so only the names listed here get through. The query is
// ignored for recent, trending and index_stats, and index_stats sends an empty arguments object.
Result<Json> build_podcast_tool_call(std::string_view action, std::string_view query) {
    Json arguments = Json::object();
    if (action == "recent") {
        arguments = {{"what", "episodes"}, {"max_results", kMaxResults}, {"language", "en"}};
    } else if (action == "trending") {
        arguments = {{"max_results", kMaxResults}, {"language", "en"}};
    } else if (action == "index_stats") {
    } else if (action == "get_episodes") {
        // The feed id stays text, since 24 digits would not fit a 64-bit integer.
        if (query.empty() || query.size() > kMaxFeedDigits || !all_ascii_digits(query))
            return err(kUnsupported);
        arguments = {{"feed", std::string(query)}, {"max_results", kMaxResults}};
    } else if (action == "search_podcasts") {
        if (query.size() > kMaxSearchBytes) return err(kUnsupported);
        std::string_view trimmed = unicode::trim_white_space(query);
        if (trimmed.empty()) return err(kUnsupported);
        arguments = {{"query", std::string(trimmed)}, {"max_results", kMaxResults}};
    } else {
        return err(kUnsupported);
    }
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", std::string(action)}, {"arguments", std::move(arguments)}}}};
}

Result<Json> podcast_browse(const std::string& action, const std::string& query) {
    QV_TRY_ASSIGN(Json servers, settings::read_mcp_servers());
    const std::string endpoint = podcast_endpoint();
    QV_TRY(check_enabled(servers, endpoint));
    auto request = build_podcast_tool_call(action, query);
    if (!request) return err(kUnsupported);
    if (endpoint.empty())
        return err("No podcast directory is set up: its address is given when the program is installed on this computer");

    http::ClientOptions options;
    options.total_timeout = time_limit();
    options.ca_file = ca_file();
    auto client = http::Client::create(options);
    if (!client) return err(client.error());

    // Compact, with every object's keys in byte order (the map's own order).
    const std::string body = request->dump();
    const std::vector<std::string> headers = {
        "Accept: application/json, text/event-stream",
        "Content-Type: application/json",
        "Expect:",  // curl would add one to a larger body
    };
    // Both callbacks write to these locals by reference, so they are declared ahead of the request
    // and read after it.
    std::string failure;
    std::string reply;
    auto on_head = [&](const http::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = "Podcast service returned " + http::status_text(head.status) +
                      ". Please try again later.";
            return false;
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        // Tested before appending, so reply never grows past the limit: with 1999000 bytes held, a
        // piece of 1000 is taken and one of 1001 is refused.
        if (reply.size() + piece.size() > kMaxReplyBytes) {
            failure = "Podcast response is too large";
            return false;
        }
        reply.append(piece);
        return true;
    };
    http::Exchange ex = client->post(endpoint, headers, body, on_head, on_body);
    // The runtime's worker lives on; free the TLS library's state it kept for
    // this thread.
    OPENSSL_thread_stop();
    // A callback's own message comes first, because stopping the transfer may also leave the
    // exchange incomplete and the general texts below would hide the cause.
    if (!failure.empty()) return err(failure);
    if (!ex.head) return err("Podcast service could not be reached. Please retry.");
    if (!ex.completed) return err("Incomplete podcast response");
    return tool_result(reply);
}

}  // namespace qv::podcasts
