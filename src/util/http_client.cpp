/*
 * Runs HTTP exchanges over a reusable curl handle and parses URLs with curl's own parser. The
 * request methods all end in perform, which sets up the handle, lets curl run and turns its result
 * code into an Exchange. A Transfer on perform's stack links three callbacks: on_header_line
 * gathers the head and reports the final one, on_body_data hands the body on, and on_progress
 * enforces the phase limits. A callback that ends the exchange records its reason in the Transfer
 * first, because curl itself returns just an error code.
 */
#include "util/http_client.hpp"

#include <charconv>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qv::http {
namespace {

// curl's global set-up must come before other curl use; parse_url and Client::create both pass
// through here, and threads arriving during the first call wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes A to Z alone, whatever the locale; other bytes, such as those of UTF-8 text, stay as
// they are.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

struct UrlHandle {
    // Null when curl is out of memory, so parse_url tests it before use.
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
    // Copies the part out of curl's memory and frees that memory. A part the URL lacks is an error
    // too, which parse_url uses to detect credentials.
    Result<std::string> part(CURLUPart which) const {
        char* out = nullptr;
        CURLUcode rc = curl_url_get(u, which, &out, 0);
        if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct Status {
    int code;
    const char* phrase;
};

// The registered status codes with their standard phrases.
constexpr Status kStatuses[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // curl reads a C string: an embedded NUL would silently cut the URL.
    if (text.find('\0') != std::string_view::npos) return err("URL contains a NUL byte");
    global_init();
    UrlHandle h;
    if (!h.u) return err("out of memory");
    const std::string owned(text);
    // Any scheme parses; whether it is acceptable is the caller's question.
    CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
    Url url;
    QV_TRY_ASSIGN(url.scheme, h.part(CURLUPART_SCHEME));
    url.scheme = ascii_lower(std::move(url.scheme));
    auto host = h.part(CURLUPART_HOST);
    if (!host) return err("URL has no host");
    url.host = ascii_lower(std::move(host).value());
    // The request goes to exactly the host that was examined.
    rc = curl_url_set(h.u, CURLUPART_HOST, url.host.c_str(), 0);
    if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
    QV_TRY_ASSIGN(url.path, h.part(CURLUPART_PATH));
    url.has_credentials = h.part(CURLUPART_USER).ok() || h.part(CURLUPART_PASSWORD).ok();
    // Read after the lower-cased host was put back, so href carries the same host as url.host.
    QV_TRY_ASSIGN(url.href, h.part(CURLUPART_URL));
    return url;
}

std::string_view reason_phrase(int status) {
    // The binary search needs kStatuses sorted by code, so a new entry must go in at its place.
    // For 306 it stops at the entry for 307, the codes differ, and the result is empty.
    auto it = std::lower_bound(std::begin(kStatuses), std::end(kStatuses), status,
                               [](const Status& s, int code) { return s.code < code; });
    if (it == std::end(kStatuses) || it->code != status) return {};
    return it->phrase;
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    std::string s = std::to_string(status);
    s += ' ';
    s += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return s;
}

// ---- the client --------------------------------------------------------------

struct Client::Impl {
    // One handle for the Client's whole life, which lets curl reuse open connections between
    // exchanges.
    CURL* easy = nullptr;
    ClientOptions options;
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// State of one exchange, shared with curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    // These pointers borrow perform's arguments and the Client's options; they are valid while
    // that call runs.
    const Client::OnHead* on_head = nullptr;
    const Client::OnBody* on_body = nullptr;
    const ClientOptions* options = nullptr;
    Exchange result;
    std::string location;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    SteadyClock::time_point started;
    SteadyClock::time_point head_at;
    // Divides the exchange in two: until it is set, header lines are parsed and head_timeout
    // applies; afterwards header lines are skipped and the idle and body limits apply.
    bool head_done = false;
    // Filled by on_progress when a limit ends the exchange; perform takes a non-empty text as the
    // sign of a time-out.
    std::string timeout_text;
    curl_off_t last_received = -1;
    SteadyClock::time_point last_progress;
    bool follows_redirects = false;
};

bool is_followed_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A value that could end the header line early and start another.
bool header_value_is_unsafe(std::string_view header) {
    // The explicit length 3 is needed: built from the plain literal, the view would end before the
    // NUL and a NUL would not be searched for.
    return header.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string trim_header_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return std::string(v);
}

// curl passes one complete header line per call, without a terminating NUL. Returning n lets the
// exchange go on; any other count makes curl abort it. With redirects allowed, a 100, then a 302
// with a Location, then a 200 lead to a single on_head call, for the 200.
size_t on_header_line(char* data, size_t size, size_t nitems, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nitems;
    std::string_view line(data, n);
    if (t->head_done) return n;  // trailers
    if (line.rfind("HTTP/", 0) == 0) {
        t->location.clear();  // a new head (after an interim 1xx)
        t->content_length.reset();
        t->chunked = false;
        return n;
    }
    // The blank line closes a head, so the fields gathered since the last status line are complete
    // here.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return n;  // interim response; the real head follows
        // A redirect curl is about to follow: the next response is the answer.
        if (t->follows_redirects && is_followed_redirect(code) && !t->location.empty()) return n;
        ResponseHead head;
        head.status = static_cast<int>(code);
        char* ct = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
            head.content_type = ct;
        head.location = t->location;
        // A chunked body's length is the chunks', whatever else was declared.
        if (!t->chunked) head.content_length = t->content_length;
        t->head_done = true;
        t->head_at = SteadyClock::now();
        t->last_progress = t->head_at;
        // Stored before the callback runs, so an exchange that on_head stops still reports its
        // head.
        t->result.head = head;
        if (*t->on_head && !(*t->on_head)(head)) {
            t->result.stopped = true;
            // Differs from n, so curl aborts; the stopped flag tells perform that this was no
            // failure.
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = ascii_lower(std::string(line.substr(0, colon)));
    const std::string value = trim_header_value(line.substr(colon + 1));
    if (name == "location") {
        t->location = value;
    } else if (name == "content-length") {
        // The digits must fill the whole value: "12x", "-1" or a number beyond 64 bits leaves the
        // length undeclared, even if an earlier Content-Length line was readable.
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty())
            t->content_length = length;
        else
            t->content_length.reset();
    } else if (name == "transfer-encoding") {
        // A search, not a comparison, because the value can be a list such as "gzip, chunked".
        t->chunked = ascii_lower(value).find("chunked") != std::string::npos;
    }
    return n;
}

size_t on_body_data(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t n = size * nmemb;
    // An empty on_body is allowed and discards the data. The view points into curl's buffer, so
    // the callback must copy what it wants to keep.
    if (*t->on_body && !(*t->on_body)(std::string_view(data, n))) {
        t->result.stopped = true;
        return 0;
    }
    return n;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    // 30000 ms reads "30 seconds", while 1500 ms stays "1500 milliseconds" so that nothing is
    // rounded away.
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
    return std::to_string(ms.count()) + " milliseconds";
}

// Runs often while the exchange goes on, also while nothing arrives: this is
// where the two phase limits are enforced.
int on_progress(void* userdata, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    const auto now = SteadyClock::now();
    const auto& o = *t->options;
    // Any change in the received count restarts the idle clock; the first call differs from the
    // initial -1.
    if (received != t->last_received) {
        t->last_received = received;
        t->last_progress = now;
    }
    // Tested before the body limit, so when both have run out the message names the silence. With
    // 5 seconds allowed and the last byte at second 12, the first call from second 17 on ends the
    // exchange.
    if (t->head_done && o.idle_timeout.count() > 0 && now - t->last_progress >= o.idle_timeout) {
        t->timeout_text = "nothing arrived for " + seconds_text(o.idle_timeout);
        return 1;
    }
    // The clock starts once per exchange, so connecting, interim responses and followed redirects
    // all use up the same allowance.
    if (!t->head_done && o.head_timeout.count() > 0 && now - t->started >= o.head_timeout) {
        t->timeout_text = "no response within " + seconds_text(o.head_timeout);
        return 1;
    }
    // Counted from the head whatever arrives, so a body that trickles in steadily is cut off too.
    if (t->head_done && o.body_timeout.count() > 0 && now - t->head_at >= o.body_timeout) {
        t->timeout_text = "the body did not arrive within " + seconds_text(o.body_timeout);
        return 1;
    }
    return 0;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type. A moved-from Client has no Impl and must not send requests until it is
// assigned anew.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const ClientOptions& options) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->easy = curl_easy_init();
    if (!impl->easy) return err("the HTTP client could not be initialised");
    // A copy: later changes to the caller's options do not reach this client.
    impl->options = options;
    return Client(std::move(impl));
}

Exchange Client::get(const std::string& url, const OnHead& on_head, const OnBody& on_body) {
    return get(url, {}, on_head, on_body);
}

Exchange Client::get(const std::string& url, const std::vector<std::string>& headers,
                     const OnHead& on_head, const OnBody& on_body) {
    return perform("GET", url, headers, nullptr, on_head, on_body);
}

Exchange Client::post(const std::string& url, const std::vector<std::string>& headers,
                      std::string_view body, const OnHead& on_head, const OnBody& on_body) {
    // The pointer itself says that there is a body; get passes nullptr for none.
    return perform("POST", url, headers, &body, on_head, on_body);
}

Exchange Client::request(std::string_view method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string_view* body,
                         const OnHead& on_head, const OnBody& on_body) {
    return perform(method, url, headers, body, on_head, on_body);
}

Exchange Client::perform(std::string_view method, const std::string& url,
                         const std::vector<std::string>& headers,
                         const std::string_view* post_body, const OnHead& on_head,
                         const OnBody& on_body) {
    CURL* easy = impl_->easy;
    const ClientOptions& o = impl_->options;
    // Clears all options of the previous exchange, among them its method, headers and callback
    // data, so everything needed is set again below. Open connections survive the reset.
    curl_easy_reset(easy);

    Transfer t;
    t.easy = easy;
    t.on_head = &on_head;
    t.on_body = &on_body;
    t.options = &o;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (post_body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl does not copy this data, so the body must stay alive until curl_easy_perform
        // returns. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Any other method keeps the body handling chosen above.
    const std::string method_text(method);
    // Replaces just the method word: PUT with a body uses the POST set-up, DELETE without one the
    // GET set-up, and GET with a body is sent as a custom method over the POST set-up.
    if (method_text != (post_body ? "POST" : "GET"))
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    // Checked before anything is sent, so a refused request makes no connection.
    for (const auto& h : headers) {
        if (header_value_is_unsafe(h)) {
            Exchange refused;
            refused.error = "a request header holds a line break or NUL character";
            return refused;
        }
    }
    // on_header_line reads the same flag, because it must hold back exactly the heads that curl
    // goes on from.
    t.follows_redirects = o.max_redirects > 0;
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
    if (t.follows_redirects) {
        // Past this count curl fails. The last redirect's head was held back by on_header_line, so
        // the Exchange then has an error and no head.
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
        // Authorization stays with the first host (curl's rule while
        // CURLOPT_UNRESTRICTED_AUTH is off, which it always is here).
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    // Worker threads: no signals for time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    if (o.connect_timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(o.connect_timeout.count()));
    // An empty proxy setting also overrides the proxy variables.
    if (o.no_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // curl enforces this limit and the connect limit itself and reports them as
    // CURLE_OPERATION_TIMEDOUT, unlike the limits kept in on_progress.
    if (o.total_timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default in curl; without this line the head, body and idle limits
    // would not work.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    struct curl_slist* header_list = nullptr;
    for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
    // An empty "Expect:" stops curl from adding its own.
    if (post_body && !o.expect_continue) header_list = curl_slist_append(header_list, "Expect:");
    if (header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    // curl keeps a pointer to the list, so it must outlive curl_easy_perform; this guard frees it
    // on every return below.
    struct SlistFree {
        curl_slist* l;
        ~SlistFree() { curl_slist_free_all(l); }
    } free_headers{header_list};

    t.started = SteadyClock::now();
    t.last_progress = t.started;
    CURLcode rc = curl_easy_perform(easy);
    Exchange out = std::move(t.result);
    if (rc == CURLE_OK) {
        out.completed = true;
        return out;
    }
    // Comes before the error handling, because a stop requested by a callback also reaches this
    // point as a curl failure.
    if (out.stopped) return out;
    if (rc == CURLE_ABORTED_BY_CALLBACK && !t.timeout_text.empty()) {
        out.timed_out = true;
        out.error = "operation timed out: " + t.timeout_text;
        return out;
    }
    // Covers curl's own limits. The error buffer usually says more than the generic text for the
    // code, but curl may leave it empty.
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return out;
}

}  // namespace qv::http
