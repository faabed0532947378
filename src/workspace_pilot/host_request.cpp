/*
 * Sends one JSON request and turns whatever happens into a JSON value or a failure sentence.
 * host_http_request checks the address, builds the headers and body, collects the answer through
 * two callbacks under a size limit, then decodes, parses and sorts it by status. The account scope
 * is checked at the start, before sending, when the response head arrives and before parsing, so
 * an answer is not handed over once that check fails. failure_class relies on the "status: reason"
 * form that the last step writes.
 */
#include "workspace_pilot/host_request.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "accounts/verified_account.hpp"
#include "platform/env.hpp"
#include "settings/runtime_mode.hpp"
#include "util/body_text.hpp"
#include "util/http_client.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace qv::workspace_pilot {
namespace {

constexpr std::chrono::milliseconds kRequestLimit{12000};
constexpr std::size_t kCustomerLimit = 65536;
// No host answer the pilot understands comes near this; a larger one is
// refused before it can exhaust memory.
constexpr std::size_t kAnswerLimit = 64u * 1024 * 1024;

// Zero means no override. It is atomic because a test may set it while another thread is making a
// request.
std::atomic<long long> g_test_limit_ms{0};

// The path alone decides which answers get the smaller size limit and the strict UTF-8 rule.
bool is_customer_path(std::string_view path) {
    return path.rfind("/v1/customer/", 0) == 0 || path.rfind("/v1/customer-authority/", 0) == 0;
}

// The characters HTTP allows in a token; a space or line break in the method would otherwise alter
// the request line.
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!is_token_char(c)) return false;
    return true;
}

// A header value the client would send as it stands: no line breaks or other
// control bytes that could end the header early.
bool is_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

struct HostAddress {
    std::string normalised;
    bool loopback = false;
};

// Plain http needs one of the two literal loopback addresses, so the name localhost passes only
// with https. The result is the caller's own text without its trailing slashes, not a rebuilt URL,
// so that appending a path that begins with "/" gives a single slash.
Result<HostAddress> check_host_address(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return err("Invalid host address");
    const bool loopback = parsed->host == "127.0.0.1" || parsed->host == "[::1]";
    const bool scheme_ok = parsed->scheme == "https" || (parsed->scheme == "http" && loopback);
    if (!scheme_ok || !parsed->username.empty() || !parsed->password.empty() || parsed->has_query ||
        parsed->has_fragment || parsed->path != "/")
        return err(std::string(kUseHttps));
    HostAddress out{std::string(text), loopback};
    while (!out.normalised.empty() && out.normalised.back() == '/') out.normalised.pop_back();
    return out;
}

}  // namespace

void set_host_request_timeout_for_tests(std::optional<std::chrono::milliseconds> limit) {
    g_test_limit_ms = limit ? limit->count() : 0;
}

bool is_safe_identifier(std::string_view text) { return settings::valid_business_id(text); }

// Reads the prefix host_http_request puts on a rejected request: "403: ..." is access-denied,
// "404: ..." is offline, and so is a sentence with no status. A text shorter than four characters
// is fine, as substr just returns what there is.
std::string_view failure_class(std::string_view failure) {
    const auto head = failure.substr(0, 4);
    return head == "401:" || head == "403:" ? "access-denied" : "offline";
}

Result<std::string> validate_host_address(std::string_view text) {
    QV_TRY_ASSIGN(auto checked, check_host_address(text));
    return std::move(checked.normalised);
}

Result<json::Json> host_http_request(const std::string& endpoint, const std::string& path,
                                     const std::string& method,
                                     const std::optional<std::string>& session_token,
                                     const json::Json* body,
                                     const std::optional<std::string>& idempotency_key) {
    QV_TRY(accounts::check_account_scope());
    QV_TRY_ASSIGN(auto host, check_host_address(endpoint));
    const std::string& address = host.normalised;

    http::ClientOptions options;
    const long long test_ms = g_test_limit_ms;
    options.total_timeout = test_ms > 0 ? std::chrono::milliseconds(test_ms) : kRequestLimit;
    // The address rule already allows plain http for loopback hosts only,
    // and a host on this computer is never reached through a proxy.
    options.https_only = false;
    options.no_proxy = host.loopback;
    options.ca_file = platform::get_env("DRAVIK_TEAM_CA_FILE").value_or("");
    auto client = http::Client::create(options);
    if (!client) return err("Cannot create host connection");
    if (!is_method_token(method)) return err("Unsupported request");

    const std::string target = address + path;
    // curl's own Accept and Expect are dropped: the pilot sends only its own
    // headers. Curl shows nothing of a request unless asked to trace it, and
    // this client never is, so the Authorization value never reaches a log.
    std::vector<std::string> headers = {"Accept:", "Expect:"};
    // A token or key with a control byte ends the call here, before anything is sent.
    if (session_token) {
        if (!is_header_value(*session_token)) return err(std::string(kHostUnavailable));
        headers.push_back("Authorization: Bearer " + *session_token);
    }
    if (idempotency_key) {
        if (!is_header_value(*idempotency_key)) return err(std::string(kHostUnavailable));
        headers.push_back("Idempotency-Key: " + *idempotency_key);
    }
    std::string body_text;
    if (body) {
        body_text = json::write_compact(*body);
        headers.push_back("Content-Type: application/json");
    }
    // This view points into body_text, which must stay unchanged until the request returns.
    const std::string_view body_view(body_text);

    QV_TRY(accounts::check_account_scope());

    const bool customer = is_customer_path(path);
    const std::size_t limit = customer ? kCustomerLimit : kAnswerLimit;
    std::optional<Error> scope_failure;
    bool too_large = false;
    std::string answer;
    // The callbacks can only answer true or false, so they leave the reason for stopping in
    // scope_failure or too_large for the code after the request.
    auto on_head = [&](const http::ResponseHead&) {
        if (auto s = accounts::check_account_scope(); !s) {
            scope_failure = std::move(s).take_error();
            return false;
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        // The answer never grows past the limit, so the subtraction cannot wrap. With 65000 of
        // 65536 bytes held, a piece of 536 still fits and one of 537 is refused before it is
        // copied.
        if (piece.size() > limit - answer.size()) {
            too_large = true;
            return false;
        }
        answer.append(piece);
        return true;
    };
    const http::Exchange ex =
        client->request(method, target, headers, body ? &body_view : nullptr, on_head, on_body);
    // The recorded reasons are tested ahead of the general outcomes they could cause; otherwise a
    // lost account scope could be reported as an unavailable host.
    if (scope_failure) return std::move(*scope_failure);
    if (!ex.head) return err(std::string(kHostUnavailable));
    if (too_large)
        return err(customer ? "Customer response exceeded its size limit"
                            : "Cannot read host response");
    if (!ex.completed)
        return err(customer ? "Cannot read customer response" : "Cannot read host response");

    // Customer answers must be UTF-8 whatever their content type says; other answers are decoded
    // by the charset it declares.
    std::string text;
    if (customer) {
        if (!text::is_valid_utf8(answer)) return err("Invalid customer response encoding");
        text = std::move(answer);
    } else {
        text = util::decode_charset(answer, util::charset_of(ex.head->content_type));
    }
    QV_TRY(accounts::check_account_scope());

    // Parsing comes before the status test, so a 401 whose body is not JSON yields the sentence
    // below without its number, and failure_class then calls it offline.
    auto value = json::parse_json(text);
    if (!value) return err("The host returned an invalid response");
    const int status = ex.head->status;
    if (status >= 200 && status <= 299) return std::move(value).value();
    const json::Json& v = *value;
    std::string reason = "Host request rejected";
    if (v.is_object()) {
        auto e = v.find("error");
        if (e != v.end() && e->is_string()) reason = e->get<std::string>();
    }
    return err(std::to_string(status) + ": " + reason);
}

}  // namespace qv::workspace_pilot
