/*
 * Answers credential requests over loopback HTTP and runs the server that carries them. The
 * request reader is synchronous: it pulls bytes through a ReadMore callback and checks route, host
 * and token, in that order, before it reads a body or touches the credential store. The
 * asynchronous side fits it by replay: a Session gathers bytes on the io thread, hands a copy to
 * the worker pool, and when the reader runs dry, runs it again from the first byte once more have
 * arrived. Connection state changes only on the io thread and needs no lock; the access check is
 * shared between threads and has one.
 */
#include "settings/credential_server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "settings/credentials.hpp"
#include "settings/skill_credentials.hpp"
#include "util/json_utf8.hpp"

namespace qv::settings {
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 2048;
// Counts the blank line that ends the head: a head of exactly 8192 bytes passes, one of 8193 is
// answered with 413. Session::read stops gathering by the same limit, so the two must stay in
// step.
constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kBodyLimit = 16384;
constexpr std::chrono::seconds kIoTimeout{3};
// The whole connection, however the client paces its bytes.
constexpr std::chrono::seconds kConnectionDeadline{5};
// Connections served at once; beyond it the oldest is closed.
constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kAnswerThreads = 4;

// Guards g_access, which is installed from outside while pool threads read it.
std::mutex g_access_mu;
BusinessAccessFn g_access;

const std::string kTooLarge = R"({"error":"request too large"})";
const std::string kInvalid = R"({"error":"invalid request"})";
const std::string kNotFound = R"({"error":"not found"})";
const std::string kForbidden = R"({"error":"forbidden"})";
const std::string kUnsupportedKey = R"({"error":"unsupported key"})";
const std::string kStoreFailed = R"({"error":"credential store failed"})";
const std::string kOk = R"({"ok":true})";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds ASCII letters only, so header names compare the same under every locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The result is a view into `s`, and an all-blank text gives an empty view. Without the early
// return, substr would be called with npos and throw.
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

// Both views point into the reader's buffer, so they dangle once that buffer grows. Code that
// reads more of the body must be finished with the headers first.
struct Header {
    std::string_view name;
    std::string_view value;
};

// Accepts two shapes: an object whose sole member is businessIds, or an array holding just the
// list. Both {"businessIds":["a","b"]} and [["a","b"]] give a and b; an unknown member, a repeated
// one or an id that is not a string gives none. An empty list is valid and gives no ids.
std::optional<std::vector<std::string>> parse_business_ids(std::string_view body) {
    using nlohmann::json;
    // Members are counted while parsing because the finished object keeps one value per name, so a
    // repeated businessIds could no longer be seen in it.
    int business_ids_seen = 0;
    bool other_member = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 is a member of the outermost object; names nested deeper are not counted here.
        if (event == json::parse_event_t::key && depth == 1) {
            if (parsed == "businessIds")
                ++business_ids_seen;
            else
                other_member = true;
        }
        // Keeps every parsed value; returning false would drop it from the result.
        return true;
    };
    // The final false turns off exceptions, so malformed text comes back as a discarded value.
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

// The request body of exactly Content-Length bytes, or the error answer.
Result<std::string_view> read_body(std::string& buf, std::size_t head_end,
                                   const std::vector<Header>& headers, const ReadMore& read_more) {
    // The framing checks all run before the first append to `buf`, since the header views do not
    // survive its growth.
    const Header* length_header = nullptr;
    int lengths = 0;
    for (const auto& h : headers) {
        if (iequals(h.name, "content-length")) {
            ++lengths;
            length_header = &h;
        }
    }
    if (lengths != 1) return err(http_json_response("400 Bad Request", kInvalid));
    std::string_view digits = length_header->value;
    // At most 19 digits keeps stoull from overflowing: 9999999999999999999 still fits in 64 bits,
    // while some 20-digit numbers do not. Requiring digits alone also rules out signs and blanks,
    // which stoull would accept.
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return err(http_json_response("400 Bad Request", kInvalid));
    std::uint64_t length = std::stoull(std::string(digits));
    // The body is delimited by Content-Length alone, so a request that also names a transfer
    // encoding is refused, not interpreted.
    for (const auto& h : headers)
        if (iequals(h.name, "transfer-encoding")) return err(http_json_response("400 Bad Request", kInvalid));
    // Checked before the loop, so an oversized body is refused by its announced length without
    // being gathered.
    if (length > kBodyLimit) return err(http_json_response("413 Payload Too Large", kTooLarge));
    // Part of the body may have come in with the head. With a length of 3000 and 500 bytes already
    // here, the loop asks for up to 2048 bytes and then for the 452 left.
    while (buf.size() - head_end < length) {
        auto more = read_more(std::min<std::size_t>(length - (buf.size() - head_end), kReadChunk));
        if (!more || more->empty()) return err(http_json_response("400 Bad Request", kInvalid));
        buf += *more;
    }
    // Bytes read along with the head can exceed the announced length, for example 7 body bytes
    // under a Content-Length of 5; that is an error, not a second request.
    if (buf.size() - head_end > length) return err(http_json_response("400 Bad Request", kInvalid));
    // The body is a view into `buf`, which must stay unchanged for as long as the caller uses it.
    return std::string_view(buf).substr(head_end);
}

std::string post_business_access(std::string& buf, std::size_t head_end,
                                 const std::vector<Header>& headers, const ReadMore& read_more) {
    auto body = read_body(buf, head_end, headers, read_more);
    // The error of read_body is already a complete HTTP response, so it is passed on as it is.
    if (!body) return body.error();
    auto ids = parse_business_ids(*body);
    if (!ids) return http_json_response("400 Bad Request", kInvalid);
    // The function is copied under the lock and called outside it, so a slow check blocks neither
    // other requests nor the installing of a new check.
    BusinessAccessFn access;
    {
        std::lock_guard lock(g_access_mu);
        access = g_access;
    }
    if (!access) return http_json_response("403 Forbidden", kForbidden);
    auto answer = access(*ids);
    if (answer) return http_json_response("200 OK", *answer);
    // Only the "400:" prefix decides the status; the failure text itself is not sent to the
    // client, and every other failure becomes 403.
    if (answer.error().starts_with("400:")) return http_json_response("400 Bad Request", kInvalid);
    return http_json_response("403 Forbidden", kForbidden);
}

// A linked bank item's access token, one entry per item; the item id is
// checked so it can only ever name an entry of this kind.
bool valid_item_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Reads, stores or deletes one item's token, by method. The route check lets in GET, PUT and
// DELETE only, so what is left after the first two branches is PUT.
std::string bank_link_token(std::string_view method, std::string_view target, std::string& buf,
                            std::size_t head_end, const std::vector<Header>& headers,
                            const ReadMore& read_more) {
    // `method` and `target` are views into `buf`. The item id is copied out here and the method is
    // compared before read_body may grow the buffer; neither view may be used after that call.
    std::string item = query_param(target, "itemId").value_or("");
    if (!valid_item_id(item)) return http_json_response("400 Bad Request", kInvalid);
    // With the prefix of 10 characters and an id of at most 128, the name stays within 138 bytes,
    // well under the entry name limit of 513.
    auto entry = credential_entry("bank_link_" + item);
    if (!entry) return http_json_response("500 Internal Server Error", kStoreFailed);
    if (method == "GET") {
        auto text = entry->read();
        if (!text) return http_json_response("500 Internal Server Error", kStoreFailed);
        // A missing entry is answered with 200 and an empty value, so the client tells "not
        // linked" by the empty text.
        nlohmann::json out = {{"itemId", item}, {"value", text->value_or("")}};
        // With the replace handler, a stored text that is not valid UTF-8 gets replacement
        // characters; the default handler would throw from dump.
        return http_json_response("200 OK", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (method == "DELETE") {
        auto done = entry->delete_credential();
        // Deleting an entry that does not exist counts as success, so a repeated DELETE gets the
        // same answer as the first.
        if (!done && done.error() != kNoEntryText) return http_json_response("500 Internal Server Error", kStoreFailed);
        return http_json_response("200 OK", kOk);
    }
    auto body = read_body(buf, head_end, headers, read_more);
    if (!body) return body.error();
    auto value = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
    // The body must be exactly {"value":"..."} with a non-empty text. An empty one is refused
    // because GET answers an empty value for a missing entry, and the two could not be told apart.
    if (!value.is_object() || value.size() != 1 || !value.contains("value") || !value["value"].is_string() ||
        value["value"].get_ref<const std::string&>().empty())
        return http_json_response("400 Bad Request", kInvalid);
    // This also fails, with a 500, when the text is longer than the store's secret limit.
    if (!entry->set_password(value["value"].get_ref<const std::string&>()))
        return http_json_response("500 Internal Server Error", kStoreFailed);
    return http_json_response("200 OK", kOk);
}

// ---- serving ----------------------------------------------------------------
//
// One thread runs every connection on one io_context, so idle or slow clients
// cost a buffer each instead of the server's attention. A request is answered
// once the bytes it needs have arrived; answering (the credential store, the
// access check) runs on a small pool so it never stalls the others.

bool transient_accept_error(const std::error_code& ec) {
    return ec == asio::error::interrupted || ec == asio::error::connection_aborted ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::try_again ||
           ec == std::errc::too_many_files_open_in_system;
}

class Server;

// One connection, from accept to close. Each pending handler holds a shared pointer to the
// session, which keeps it alive; the server keeps only a weak one, so a session disappears once
// its last handler is done.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, tcp::socket socket);
    void start();
    void close();

  private:
    void read();
    void arm_timer(bool writing);
    // Runs the request reader on what has arrived. Before the end it may run
    // dry, and then more bytes are awaited; at the end running dry is the
    // peer gone, as for a blocking read.
    void try_answer(bool at_end);
    void write(std::string bytes);

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    SteadyClock::time_point deadline_;
    std::string buf_;
    std::array<char, kReadChunk> chunk_{};
    // While set, read completions are ignored and a timeout starts no second run, so two runs
    // never overlap.
    bool trying_ = false;   // a reader run is on the pool
    // Set by a timeout, a failed read or the start of the answer. A run that finds it set after
    // running dry is repeated with at_end instead of waiting for more.
    bool ended_ = false;    // no more bytes will be read
    bool closed_ = false;
};

class Server {
  public:
    Server(std::unique_ptr<tcp::acceptor> acceptor, std::string token, std::uint16_t port)
        : acceptor_(std::move(acceptor)), token_(std::move(token)), port_(port),
          retry_(acceptor_->get_executor()) {}

    // Blocks the calling thread. The pending accept keeps the io_context busy; after a lasting
    // accept failure none is pending, and the call returns once the remaining connections are
    // done.
    void run(asio::io_context& io) {
        accept();
        io.run();
    }

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_; }
    asio::thread_pool& workers() { return workers_; }
    // Does nothing when the session is no longer listed, which is the case when accept() has
    // already dropped it at the connection bound.
    void forget(Session* s) {
        auto it = std::find_if(open_.begin(), open_.end(),
                               [s](const std::weak_ptr<Session>& w) { return w.lock().get() == s; });
        if (it != open_.end()) open_.erase(it);
    }

  private:
    // One accept is pending at a time; each completion starts the next, either at once or through
    // the retry timer.
    void accept() {
        acceptor_->async_accept([this](std::error_code ec, tcp::socket socket) {
            if (ec) {
                if (!transient_accept_error(ec)) {
                    spdlog::error("credential server stopped: accept failed: {}", ec.message());
                    return;
                }
                // Running out of descriptors passes once other work closes
                // some; ending here would leave every later child without
                // credentials.
                spdlog::warn("credential server: accept failed, retrying: {}", ec.message());
                retry_.expires_after(pause_);
                // The pause doubles from 10 ms through 640 ms and then stays at 1000 ms; a
                // successful accept sets it back to 10.
                pause_ = std::min(pause_ * 2, std::chrono::milliseconds(1000));
                retry_.async_wait([this](std::error_code) { accept(); });
                return;
            }
            pause_ = std::chrono::milliseconds(10);
            // At the bound the oldest connection goes: our children finish in
            // milliseconds, so the oldest is the likeliest idle one, and a
            // crowd of idle clients cannot shut a new request out.
            open_.erase(std::remove_if(open_.begin(), open_.end(),
                                       [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                        open_.end());
            while (open_.size() >= kMaxConnections) {
                auto oldest = open_.front().lock();
                // Removed before closing, because close() calls forget(), which also edits this
                // deque.
                open_.erase(open_.begin());
                if (oldest) oldest->close();
            }
            auto session = std::make_shared<Session>(*this, std::move(socket));
            open_.push_back(session);
            session->start();
            accept();
        });
    }

    // Declared before retry_, whose constructor takes its executor from the acceptor; members are
    // built in the order of declaration.
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::string token_;
    std::uint16_t port_;
    asio::steady_timer retry_;
    std::chrono::milliseconds pause_{10};
    std::deque<std::weak_ptr<Session>> open_;
    // Declared last and so destroyed first: the pool joins its threads while the members they read
    // still exist.
    asio::thread_pool workers_{kAnswerThreads};
};

Session::Session(Server& server, tcp::socket socket)
    : server_(server),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      deadline_(SteadyClock::now() + kConnectionDeadline) {}

// Separate from the constructor because the handlers call shared_from_this(), which works only
// once a shared_ptr owns the session.
void Session::start() {
    arm_timer(/*writing=*/false);
    read();
}

void Session::close() {
    if (closed_) return;
    // Set before the socket is closed, so the handlers which that cancels find it and return
    // without touching the connection again. It also makes a second close() harmless.
    closed_ = true;
    std::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    server_.forget(this);
}

// Each read or write may wait kIoTimeout, the whole connection
// kConnectionDeadline, however the client paces its bytes.
void Session::arm_timer(bool writing) {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // The deadline caps it: armed 4 seconds into the connection, the timer fires at 5, not 7.
    timer_.expires_at(std::min(deadline_, SteadyClock::now() + kIoTimeout));
    timer_.async_wait([self = shared_from_this(), writing](std::error_code ec) {
        if (ec || self->closed_) return;
        // An answer that cannot be delivered in time is dropped, whereas a read timeout still
        // gives the reader a last run on what has arrived.
        if (writing) return self->close();
        self->ended_ = true;
        std::error_code ignored;
        self->socket_.cancel(ignored);  // the pending read ends and answers
        // When a run is already on the pool, ended_ is enough: its completion sees the flag and
        // starts the final run.
        if (!self->trying_) self->try_answer(/*at_end=*/true);
    });
}

void Session::read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec,
                                                                              std::size_t n) {
        // A read cancelled by the timer arrives while the final run is under way and must not
        // start another.
        if (self->closed_ || self->trying_) return;
        if (ec || n == 0) {
            self->ended_ = true;
            return self->try_answer(/*at_end=*/true);
        }
        self->buf_.append(self->chunk_.data(), n);
        self->arm_timer(/*writing=*/false);
        // Until the head is complete (or too long) the reader only asks for more.
        if (self->buf_.find("\r\n\r\n") == std::string::npos && self->buf_.size() <= kHeadLimit)
            return self->read();
        self->try_answer(/*at_end=*/false);
    });
}

// Thrown by the feed to leave the reader from any depth. It does not derive from std::exception,
// so a handler for ordinary failures does not mistake it for one.
struct Starved {};

// Runs the reader on a pool thread over a copy of the bytes, then posts the outcome back to the io
// thread, where the session either reads on, writes or closes.
void Session::try_answer(bool at_end) {
    trying_ = true;
    // Reading always comes before the store lookup or the access check, so
    // a run that runs dry has done nothing but parse.
    asio::post(server_.workers(), [self = shared_from_this(), bytes = buf_, at_end] {
        std::size_t offset = 0;
        // Replays the copied bytes from the start in pieces of at most `max`, so the reader sees
        // what it would see from a blocking socket. Returning none means the end of the stream,
        // hence the throw while more may still come.
        ReadMore feed = [&](std::size_t max) -> std::optional<std::string> {
            if (offset >= bytes.size()) {
                if (!at_end) throw Starved{};
                return std::nullopt;
            }
            std::string piece = bytes.substr(offset, max);
            offset += piece.size();
            return piece;
        };
        std::optional<std::string> reply;
        bool starved = false;
        try {
            reply = answer_credential_request(feed, self->server_.token(), self->server_.port());
        } catch (const Starved&) {
            starved = true;
        } catch (const std::exception& e) {
            spdlog::error("credential server: request failed: {}", e.what());
        }
        // The session's flags and socket belong to the io thread, so the result is carried there
        // before anything is changed.
        asio::post(self->socket_.get_executor(), [self, starved, reply = std::move(reply)]() mutable {
            self->trying_ = false;
            if (self->closed_) return;
            if (starved) {
                if (self->ended_) return self->try_answer(/*at_end=*/true);
                return self->read();
            }
            // No reply means the peer left before finishing the head, or the run failed with an
            // exception; both close without an answer.
            if (!reply) return self->close();
            self->write(std::move(*reply));
        });
    });
}

void Session::write(std::string bytes) {
    ended_ = true;
    arm_timer(/*writing=*/true);
    // The text must outlive this call, since async_write does not copy it; the completion handler
    // shares ownership until the write ends.
    auto owned = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(socket_, asio::buffer(*owned),
                      [self = shared_from_this(), owned](std::error_code, std::size_t) { self->close(); });
}

// Turns 32 random bytes into 64 hex digits, high half first: 0xaf gives "af".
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
    // Held by pointer because the acceptor keeps a reference to it; moving the pointer into the
    // thread leaves the object where it is.
    auto io = std::make_unique<asio::io_context>();
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    std::error_code ec;
    // Port 0 lets the system choose a free port, which is read back after binding.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("bind credential ipc server: " + ec.message());
    CredentialServerInfo info;
    auto local = acceptor->local_endpoint(ec);
    info.port = ec ? 0 : local.port();
    info.token = make_token();
    // The socket is already listening here, so a client that connects before the thread runs waits
    // in the backlog. The server is local to the thread and is destroyed before the io_context it
    // uses.
    std::thread([io = std::move(io), acceptor = std::move(acceptor), token = info.token,
                 port = info.port]() mutable {
        Server server(std::move(acceptor), std::move(token), port);
        server.run(*io);
    }).detach();
    return info;
}

}  // namespace

// The first piece with this name decides, even when it has no '=', which gives an empty text.
// Names are compared undecoded, and a '+' in a value stays a '+'.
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
                // A '%' without two hex digits after it is kept as it stands. "%41" becomes 4 * 16
                // + 1 = 65, the letter A.
                if (raw[i] == '%' && i + 2 < raw.size() &&
                    hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
                    decoded += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                    i += 2;
                } else {
                    decoded += raw[i];
                }
            }
            // Escapes can form any byte, so the text is checked after decoding; invalid UTF-8
            // counts as no parameter.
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
    // The length is in bytes, not characters: {"ok":true} gives 11.
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

void set_business_access_check(BusinessAccessFn fn) {
    std::lock_guard lock(g_access_mu);
    g_access = std::move(fn);
}

// May be run repeatedly on a growing prefix of the same request, so it must do nothing with
// lasting effect until its last read_more call has returned.
std::optional<std::string> answer_credential_request(const ReadMore& read_more,
                                                     std::string_view token, std::uint16_t port) {
    std::string buf;
    std::size_t head_end = 0;
    for (;;) {
        if (buf.size() >= 4) {
            auto pos = buf.find("\r\n\r\n");
            if (pos != std::string::npos) {
                head_end = pos + 4;
                // Needed besides the check below, because the terminator can turn up in the piece
                // that crosses the limit.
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
    // Only the method and the target are taken; the protocol version after them is not examined.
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
    bool bank_token = (method == "GET" || method == "PUT" || method == "DELETE") &&
                      target.starts_with("/bank-link-token?");
    // An unknown route gets 404 before host and token are looked at. The two routes with
    // parameters need their '?', so without a query they are unknown too.
    if (!get_cred && !post_access && !bank_token) return http_json_response("404 Not Found", kNotFound);

    std::vector<Header> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        // Skips lines without a colon, including the empty one that ends the head.
        if (colon == std::string_view::npos) continue;
        headers.push_back({lines[i].substr(0, colon), trim_ws(lines[i].substr(colon + 1))});
    }
    // Only our own children, who reach us at the loopback address, may ask:
    // a page that tricks a browser into calling us carries another Host.
    const Header* host = nullptr;
    const Header* token_header = nullptr;
    for (const auto& h : headers) {
        // The first header of a name counts and later repeats are ignored, unlike Content-Length,
        // where a repeat is an error.
        if (!host && iequals(h.name, "host")) host = &h;
        if (!token_header && iequals(h.name, "x-dravik-credential-token")) token_header = &h;
    }
    std::string port_text = std::to_string(port);
    bool host_ok = host && (host->value == "127.0.0.1:" + port_text ||
                            host->value == "localhost:" + port_text);
    // The test for an empty token must stay: an empty header value would otherwise equal it and be
    // let in.
    if (!host_ok || token.empty() || !token_header || !tokens_equal(token_header->value, token))
        return http_json_response("403 Forbidden", kForbidden);

    if (post_access) return post_business_access(buf, head_end, headers, read_more);
    if (bank_token) return bank_link_token(method, target, buf, head_end, headers, read_more);

    std::string key = query_param(target, "key").value_or("");
    if (!is_allowed_credential_key(key)) return http_json_response("403 Forbidden", kUnsupportedKey);
    std::string business = query_param(target, "businessId").value_or("");
    std::string value = read_skill_credential(key, business);
    nlohmann::json body = {{"key", key}, {"value", value}};
    return http_json_response("200 OK", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Each caller gets a copy of the one stored result. A returned error is stored as well, so later
// calls report it again without another attempt to bind.
Result<CredentialServerInfo> credential_server_info() {
    static std::once_flag once;
    static Result<CredentialServerInfo> info = err(std::string("credential server not started"));
    std::call_once(once, [] { info = start_credential_server(); });
    return info;
}

}  // namespace qv::settings
