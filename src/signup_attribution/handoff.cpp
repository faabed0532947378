/*
 * Opens a web page in the user's browser and waits on a local port for that page to send back, as
 * JSON in a GET request, where the signup came from. collect_signup_attribution must be listening
 * before it opens the page, because the address carries the port and a random token. It then
 * serves one connection at a time until judge_request gives a verdict other than refused or the
 * window ends. judge_request does no input or output and is given the time. Set-up failures are
 * returned as errors, while a hand-off that ran its course gives JSON text with a status.
 */
#include "signup_attribution/handoff.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/opener.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"

#ifndef QV_SIGNUP_PAGE_HOST
#define QV_SIGNUP_PAGE_HOST ""
#endif

namespace qv::signup_attribution {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWindow = std::chrono::seconds(60);
constexpr auto kPollPause = 50ms;
constexpr auto kIoTimeout = 2s;
constexpr size_t kReadPiece = 1024;
constexpr size_t kHeadLimit = 12288;
// Measured on the data as it arrives, still percent-encoded.
constexpr size_t kDataLimit = 8192;
// In milliseconds, like the age it is compared with: 30 days x 86,400 s x 1,000.
constexpr std::int64_t kFreshness = 2'592'000'000;
constexpr std::string_view kRefusedBody = "This download connection is invalid or has expired.";
constexpr std::string_view kCheckedBody =
    "Download source checked. Return to Quorvel to finish creating your account. You can close "
    "this tab.";
constexpr const char* kTrackingKeys[] = {"tracking_slug", "utm_source", "utm_medium",
                                         "utm_campaign", "utm_content"};

std::atomic<bool> g_fixed_clock{false};
std::atomic<std::int64_t> g_fixed_now{0};

std::int64_t now_millis() {
    if (g_fixed_clock.load()) return g_fixed_now.load();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Accepts "name" or "name:port". The text is pasted into an https address, so characters such as
// '/', '@' or '#', which would change the address's meaning, must not get through.
bool valid_host(std::string_view host) {
    std::string_view name = host;
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        const std::string_view port = host.substr(colon + 1);
        // Five digits give at most 99999, so the sum cannot overflow before the range check.
        if (port.empty() || port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
    }
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    // Runs one step past the end so that the last label is checked like those closed by a dot.
    // `label` is the length of the current label; testing it for zero first keeps name[i - 1] from
    // being read at i = 0. "a..b", "-a.b" and "example.com." are all refused.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        const char c = name[i];
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
        ++label;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a lone "%" and "+" stay as they are.
std::string percent_decode(std::string_view s) {
    // Decodes a single time, so "%2541" becomes "%41" and not "A". The result can hold arbitrary
    // bytes and has to be checked for UTF-8 afterwards.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the "%": a final "%4" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool acceptable_field(const std::string& v) {
    // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
    if (v.empty() || v.size() > 200) return false;
    size_t i = 0;
    while (i < v.size()) {
        const char32_t c = unicode::next_code_point(v, i);
        // Refuses the control characters: those below the space, DEL, and the block from 0x80 to
        // 0x9F.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// Takes the next word off the front of `rest`, so repeated calls walk through the line: "GET /x
// HTTP/1.1" gives "GET", then "/x". When nothing is left the word is empty.
std::string_view first_word(std::string_view& rest) {
    // Returns the length in bytes of the leading run of white space (true) or of anything else
    // (false). Bytes that form no code point count as part of a word.
    auto skip = [&](bool space) {
        size_t i = 0;
        while (i < rest.size()) {
            size_t next = i;
            const char32_t c = unicode::next_code_point(rest, next);
            const bool is_space = c != unicode::kNotACodePoint && unicode::is_white_space(c);
            if (is_space != space) break;
            i = next;
        }
        return i;
    };
    rest.remove_prefix(skip(true));
    const size_t len = skip(false);
    std::string_view word = rest.substr(0, len);
    rest.remove_prefix(len);
    return word;
}

std::string reply_text(bool refused) {
    const std::string_view body = refused ? kRefusedBody : kCheckedBody;
    std::string out = refused ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Connection: close\r\n";
    // The length is in bytes and must match the body exactly, or the browser would cut the text
    // short or wait for more.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// One read or write on the connection, given up after the time-out.
template <class Start>
size_t run_with_timeout(asio::io_context& io, tcp::socket& socket, asio::error_code& ec,
                        Start start) {
    size_t n = 0;
    bool done = false;
    ec = asio::error::timed_out;
    // The handler writes to this function's locals, so the function must not return before the
    // handler has run.
    start([&](const asio::error_code& e, size_t got) {
        ec = e;
        n = got;
        done = true;
    });
    // An io_context that has run out of work stays stopped, and without the restart run_for would
    // return at once.
    io.restart();
    io.run_for(kIoTimeout);
    if (!done) {
        asio::error_code ignored;
        // Cancelling merely asks for the end of the operation. The second run lets its handler
        // finish while the locals and the caller's buffer still exist; the handler overwrites ec,
        // which is why the time-out is set again afterwards.
        socket.cancel(ignored);
        io.restart();
        io.run();
        ec = asio::error::timed_out;
    }
    return n;
}

std::string read_head(asio::io_context& io, tcp::socket& socket) {
    std::string head;
    char piece[kReadPiece];
    for (;;) {
        // Tested before a read, so the head can end up to 1023 bytes over the limit: 12287 bytes
        // held plus one full piece of 1024.
        if (head.size() >= kHeadLimit) break;
        if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
        asio::error_code ec;
        const size_t n = run_with_timeout(io, socket, ec, [&](auto handler) {
            socket.async_read_some(asio::buffer(piece, sizeof piece), handler);
        });
        // A time-out, an error or a closed connection ends the reading, and what has arrived so
        // far is judged as it is. The time-out applies to a single read, not to the whole head.
        if (ec || n == 0) break;
        head.append(piece, n);
    }
    return head;
}

void send_reply(asio::io_context& io, tcp::socket& socket, const std::string& reply) {
    asio::error_code ec;
    (void)run_with_timeout(io, socket, ec, [&](auto handler) {
        asio::async_write(socket, asio::buffer(reply), handler);
    });
    // Errors are ignored from here on, because the verdict holds whether or not the browser
    // received its page.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Also serves as the bounds check: a field that reaches past the end of the text gives false.
// `out` may be changed even then.
bool digits(std::string_view s, size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Counts days from 1970-01-01. Years are taken to start in March, so that the leap day falls at
// the end: January 1970 is month 10 of year 1969. That gives era 4, year 369 and day 306 within
// it, so 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted to round down: January of year 0
    // becomes y = -1 and belongs to era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned, and the sum wraps round to the right value: March gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

void set_clock_for_tests(std::optional<std::int64_t> now_ms) {
    // The time is stored before the flag, so a thread that sees the fixed clock switched on also
    // finds its time.
    if (now_ms) g_fixed_now.store(*now_ms);
    g_fixed_clock.store(now_ms.has_value());
}

Result<std::string> signup_page_host() {
    std::string host = platform::get_env(std::string(kHostVariable)).value_or("");
    if (host.empty()) host = QV_SIGNUP_PAGE_HOST;
    // Both sources go through the same check, and an empty host fails it, so a missing setting
    // ends in this error.
    if (!valid_host(host))
        return err(
            "The download page for signup attribution is not set: set DRAVIK_SIGNUP_PAGE_HOST to "
            "its host name (optionally with :port)");
    return host;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test comes before the first direct index and keeps s[4] to s[16] in range. Twenty
    // characters is the shortest full form, such as "2000-01-01T00:00:00Z".
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    // A leap second written as 60 is refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    size_t i = 19;
    std::int64_t frac_ms = 0;
    if (i < s.size() && s[i] == '.') {
        size_t n = 0;
        // Three digits are kept and further ones dropped without rounding: ".1239" gives 123. The
        // padding below turns ".5" into 500.
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            if (n < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
        if (n == 0) return std::nullopt;
        for (; n < 3; ++n) frac_ms *= 10;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone, even a space, makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 12:00 at +02:00 is 43200 - 7200 = 36000 seconds,
    // which is 10:00.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
    return secs * 1000 + frac_ms;
}

Verdict judge_request(std::string_view head, std::string_view state, std::int64_t now_ms) {
    Verdict v;
    // The views below point into this copy, so it has to live until the end of the function.
    const std::string text = json::to_valid_utf8(head);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view method = first_word(rest);
    const std::string_view target = first_word(rest);
    if (method != "GET") return v;

    const std::string prefix = "/signup-source/" + std::string(state) + "?data=";
    // The token is a secret of this hand-off: compare it without leaking
    // how much of it matched.
    if (target.size() < prefix.size() ||
        CRYPTO_memcmp(target.data(), prefix.data(), prefix.size()) != 0)
        return v;
    const std::string_view data = target.substr(prefix.size());
    if (data.size() > kDataLimit) return v;
    const std::string decoded = percent_decode(data);
    // Checked again although the head was repaired above, because decoding can bring in new bytes:
    // "%FF" is plain ASCII until then.
    if (!json::is_valid_utf8(decoded)) return v;
    auto parsed = json::parse_json(decoded);
    if (!parsed || !parsed->is_object()) return v;
    const auto& obj = *parsed;
    const auto at = obj.find("dravik_captured_at");
    if (at == obj.end() || !at->is_string()) return v;
    const auto captured = parse_rfc3339_millis(at->get_ref<const std::string&>());
    if (!captured) return v;

    const std::int64_t age = now_ms - *captured;
    // A capture time ahead of the clock gives a negative age and counts as expired too.
    if (age < 0 || age > kFreshness) {
        v.outcome = Verdict::expired;
        v.record_text = R"({"status":"expired"})";
        return v;
    }
    // Keeps keys in the order they were added, so "status" stays first even when its value is
    // replaced below.
    nlohmann::ordered_json record;
    record["status"] = "no_source";
    record["captured_at"] = *captured;
    bool any = false;
    for (const char* key : kTrackingKeys) {
        // A field that is absent, not a string or not acceptable is left out on its own; the
        // others still count.
        const auto it = obj.find(key);
        if (it == obj.end() || !it->is_string() ||
            !acceptable_field(it->get_ref<const std::string&>()))
            continue;
        record[key] = it->get<std::string>();
        any = true;
    }
    if (any) record["status"] = "received";
    v.outcome = Verdict::fresh;
    v.record_text = record.dump();
    return v;
}

Result<std::string> collect_signup_attribution() {
    // No host, no hand-off: nothing listens and no browser opens.
    QV_TRY_ASSIGN(auto host, signup_page_host());

    asio::io_context io;
    tcp::acceptor acceptor(io);
    asio::error_code ec;
    // Loopback keeps the port out of reach of other machines. Port 0 lets the system choose a free
    // one, which is read back below.
    const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("Could not connect download source");
    // With this set, accept returns at once when nobody is waiting, so the loop can keep looking
    // at the clock.
    acceptor.non_blocking(true, ec);
    if (ec) return err(ec.message());
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return err(ec.message());

    // The 32 random bytes become a token of 64 hex digits, which the request must repeat in its
    // path.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return err("Could not create source handoff");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string state;
    for (unsigned char b : bytes) {
        state.push_back(kHex[b >> 4]);
        state.push_back(kHex[b & 15]);
    }

    // Port and token stand after the '#', a part of the address that browsers do not send to the
    // web server.
    const std::string address = "https://" + host +
                                "/connect-download.html#port=" + std::to_string(local.port()) +
                                "&state=" + state;
    if (!platform::open_address(address)) return err("Could not open your download browser");

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Whole seconds are compared, so 59.9 s still counts as 59. The test runs between
        // connections, and one already accepted is finished first.
        if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                             started) >= kWindow)
            return std::string(R"({"status":"unavailable"})");
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        // Usually this just means that no connection is waiting yet; other accept errors are
        // handled the same way, by trying again until the window ends.
        if (ec) {
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        socket.non_blocking(true, ec);
        const std::string head = read_head(io, socket);
        const Verdict verdict = judge_request(head, state, now_millis());
        // An expired capture gets the success page as well, since the reply depends on refusal
        // alone.
        send_reply(io, socket, reply_text(verdict.outcome == Verdict::refused));
        // A stray request, such as a browser asking for an icon, does not end the hand-off; the
        // loop goes on waiting for the right one.
        if (verdict.outcome == Verdict::refused) {
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        return verdict.record_text;
    }
}

}  // namespace qv::signup_attribution
