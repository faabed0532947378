#include "settings/credential_server.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "settings/skill_credentials.hpp"
#include "util/json_utf8.hpp"

namespace qv::settings {
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kBodyLimit = 16384;
constexpr std::chrono::seconds kIoTimeout{3};
// The whole connection, however the client paces its bytes.
constexpr std::chrono::seconds kConnectionDeadline{5};

std::mutex g_access_mu;
BusinessAccessFn g_access;

const std::string kTooLarge = R"({"error":"request too large"})";
const std::string kInvalid = R"({"error":"invalid request"})";
const std::string kNotFound = R"({"error":"not found"})";
const std::string kForbidden = R"({"error":"forbidden"})";
const std::string kUnsupportedKey = R"({"error":"unsupported key"})";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ws(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool tokens_equal(std::string_view a, std::string_view b) {
    // The length is no secret; the bytes are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Header {
    std::string_view name;
    std::string_view value;
};

std::optional<std::vector<std::string>> parse_business_ids(std::string_view body) {
    using nlohmann::json;
    int business_ids_seen = 0;
    bool other_member = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            if (parsed == "businessIds")
                ++business_ids_seen;
            else
                other_member = true;
        }
        return true;
    };
    json value = json::parse(body.begin(), body.end(), cb, false);
    if (value.is_discarded()) return std::nullopt;
    json list;
    if (value.is_object()) {
        if (other_member || business_ids_seen != 1) return std::nullopt;
        list = value["businessIds"];
    } else if (value.is_array() && value.size() == 1) {
        list = value[0];
    } else {
        return std::nullopt;
    }
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : list) {
        if (!e.is_string()) return std::nullopt;
        ids.push_back(e.get<std::string>());
    }
    return ids;
}

std::string post_business_access(std::string& buf, std::size_t head_end,
                                 const std::vector<Header>& headers, const ReadMore& read_more) {
    const Header* length_header = nullptr;
    int lengths = 0;
    for (const auto& h : headers) {
        if (iequals(h.name, "content-length")) {
            ++lengths;
            length_header = &h;
        }
    }
    if (lengths != 1) return http_json_response("400 Bad Request", kInvalid);
    std::string_view digits = length_header->value;
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return http_json_response("400 Bad Request", kInvalid);
    std::uint64_t length = std::stoull(std::string(digits));
    for (const auto& h : headers)
        if (iequals(h.name, "transfer-encoding")) return http_json_response("400 Bad Request", kInvalid);
    if (length > kBodyLimit) return http_json_response("413 Payload Too Large", kTooLarge);
    while (buf.size() - head_end < length) {
        auto more = read_more(std::min<std::size_t>(length - (buf.size() - head_end), kReadChunk));
        if (!more || more->empty()) return http_json_response("400 Bad Request", kInvalid);
        buf += *more;
    }
    if (buf.size() - head_end > length) return http_json_response("400 Bad Request", kInvalid);
    auto ids = parse_business_ids(std::string_view(buf).substr(head_end));
    if (!ids) return http_json_response("400 Bad Request", kInvalid);
    BusinessAccessFn access;
    {
        std::lock_guard lock(g_access_mu);
        access = g_access;
    }
    if (!access) return http_json_response("403 Forbidden", kForbidden);
    auto answer = access(*ids);
    if (answer) return http_json_response("200 OK", *answer);
    if (answer.error().starts_with("400:")) return http_json_response("400 Bad Request", kInvalid);
    return http_json_response("403 Forbidden", kForbidden);
}

// ---- serving ----------------------------------------------------------------

struct Connection {
    asio::io_context& io;
    tcp::socket& socket;
    SteadyClock::time_point deadline;

    SteadyClock::time_point io_deadline() const {
        return std::min(deadline, SteadyClock::now() + kIoTimeout);
    }

    // Runs the pending operation until it finishes or the deadline passes;
    // false when it was cut off.
    bool run_until(bool& done, SteadyClock::time_point until) {
        io.restart();
        while (!done && SteadyClock::now() < until) io.run_one_until(until);
        if (done) return true;
        std::error_code ignored;
        socket.cancel(ignored);
        io.restart();
        while (!done) io.run_one();
        return false;
    }

    std::optional<std::string> read(std::size_t max) {
        std::string chunk(max, '\0');
        bool done = false;
        std::error_code ec;
        std::size_t n = 0;
        socket.async_read_some(asio::buffer(chunk), [&](std::error_code e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        if (!run_until(done, io_deadline()) || ec || n == 0) return std::nullopt;
        chunk.resize(n);
        return chunk;
    }

    void write(const std::string& bytes) {
        bool done = false;
        asio::async_write(socket, asio::buffer(bytes),
                          [&](std::error_code, std::size_t) { done = true; });
        run_until(done, io_deadline());
    }
};

bool transient_accept_error(const std::error_code& ec) {
    return ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::try_again ||
           ec == std::errc::too_many_files_open_in_system;
}

void credential_server_loop(std::unique_ptr<asio::io_context> io, std::unique_ptr<tcp::acceptor> acceptor,
                            std::string token, std::uint16_t port) {
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        tcp::socket socket(*io);
        std::error_code ec;
        acceptor->accept(socket, ec);
        if (ec) {
            if (!transient_accept_error(ec)) {
                spdlog::error("credential server stopped: accept failed: {}", ec.message());
                break;
            }
            // Running out of descriptors passes once other work closes some;
            // ending here would leave every later child without credentials.
            spdlog::warn("credential server: accept failed, retrying: {}", ec.message());
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(10);
        Connection conn{*io, socket, SteadyClock::now() + kConnectionDeadline};
        auto answer = answer_credential_request(
            [&](std::size_t max) { return conn.read(max); }, token, port);
        if (answer) conn.write(*answer);
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    std::error_code ignored;
    acceptor->close(ignored);
}

std::string make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};  // an empty token refuses every request
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

Result<CredentialServerInfo> start_credential_server() {
    auto io = std::make_unique<asio::io_context>();
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    std::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("bind credential ipc server: " + ec.message());
    CredentialServerInfo info;
    auto local = acceptor->local_endpoint(ec);
    info.port = ec ? 0 : local.port();
    info.token = make_token();
    std::thread(credential_server_loop, std::move(io), std::move(acceptor), info.token, info.port)
        .detach();
    return info;
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        std::string_view piece_name = piece.substr(0, eq);
        if (piece_name == name) {
            std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            std::string decoded;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size() &&
                    hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
                    decoded += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                    i += 2;
                } else {
                    decoded += raw[i];
                }
            }
            if (!json::is_valid_utf8(decoded)) return std::nullopt;
            return decoded;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query = query.substr(amp + 1);
    }
}

std::string http_json_response(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

void set_business_access_check(BusinessAccessFn fn) {
    std::lock_guard lock(g_access_mu);
    g_access = std::move(fn);
}

std::optional<std::string> answer_credential_request(const ReadMore& read_more,
                                                     std::string_view token, std::uint16_t port) {
    std::string buf;
    std::size_t head_end = 0;
    for (;;) {
        if (buf.size() >= 4) {
            auto pos = buf.find("\r\n\r\n");
            if (pos != std::string::npos) {
                head_end = pos + 4;
                if (head_end > kHeadLimit) return http_json_response("413 Payload Too Large", kTooLarge);
                break;
            }
            if (buf.size() > kHeadLimit) return http_json_response("413 Payload Too Large", kTooLarge);
        }
        auto more = read_more(kReadChunk);
        if (!more || more->empty()) return std::nullopt;
        buf += *more;
    }
    std::string_view head(buf.data(), head_end);
    if (!json::is_valid_utf8(head)) return http_json_response("400 Bad Request", kInvalid);

    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < head.size();) {
        auto lf = head.find('\n', start);
        std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    std::string_view request_line = lines.empty() ? std::string_view() : lines.front();
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < request_line.size() && words.size() < 2;) {
        while (i < request_line.size() && (request_line[i] == ' ' || request_line[i] == '\t')) ++i;
        std::size_t b = i;
        while (i < request_line.size() && request_line[i] != ' ' && request_line[i] != '\t') ++i;
        if (i > b) words.push_back(request_line.substr(b, i - b));
    }
    std::string_view method = words.size() > 0 ? words[0] : std::string_view();
    std::string_view target = words.size() > 1 ? words[1] : std::string_view();

    bool get_cred = method == "GET" && target.starts_with("/skill-cred?");
    bool post_access = method == "POST" && target == "/business-access";
    if (!get_cred && !post_access) return http_json_response("404 Not Found", kNotFound);

    std::vector<Header> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        headers.push_back({lines[i].substr(0, colon), trim_ws(lines[i].substr(colon + 1))});
    }
    // Only our own children, who reach us at the loopback address, may ask:
    // a page that tricks a browser into calling us carries another Host.
    const Header* host = nullptr;
    const Header* token_header = nullptr;
    for (const auto& h : headers) {
        if (!host && iequals(h.name, "host")) host = &h;
        if (!token_header && iequals(h.name, "x-dravik-credential-token")) token_header = &h;
    }
    std::string port_text = std::to_string(port);
    bool host_ok = host && (host->value == "127.0.0.1:" + port_text ||
                            host->value == "localhost:" + port_text);
    if (!host_ok || token.empty() || !token_header || !tokens_equal(token_header->value, token))
        return http_json_response("403 Forbidden", kForbidden);

    if (post_access) return post_business_access(buf, head_end, headers, read_more);

    std::string key = query_param(target, "key").value_or("");
    if (!is_allowed_credential_key(key)) return http_json_response("403 Forbidden", kUnsupportedKey);
    std::string business = query_param(target, "businessId").value_or("");
    std::string value = read_skill_credential(key, business);
    nlohmann::json body = {{"key", key}, {"value", value}};
    return http_json_response("200 OK", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<CredentialServerInfo> credential_server_info() {
    static std::once_flag once;
    static Result<CredentialServerInfo> info = err(std::string("credential server not started"));
    std::call_once(once, [] { info = start_credential_server(); });
    return info;
}

}  // namespace qv::settings
