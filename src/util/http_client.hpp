#pragma once
// The core's HTTP client: one GET or POST at a time, the response handed to the
// caller piece by piece as it arrives, so a large body never sits whole in
// memory. Redirects are not followed unless the options allow some (else a
// 3xx is an answer like any other); a followed redirect stays on https when
// the client is https-only, and custom Authorization headers never go to
// another host. Request headers go out in the caller's order; one whose
// value holds CR, LF or NUL fails the exchange before anything is sent.
// By default only https is spoken and the peer's certificate and host name
// are checked against the system's trust store, or against the CA file the
// caller names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::http {

// An absolute URL, parsed the way the client will fetch it.
struct Url {
    std::string href;              // the normalised text a request for this URL uses
    std::string scheme;            // lower case
    std::string host;              // lower case (ASCII letters)
    std::string path;              // begins with "/", dot segments resolved
    bool has_credentials = false;  // a user name or password before the host
};

// The error is the parser's reason.
Result<Url> parse_url(std::string_view text);

// The standard reason phrase ("Not Found" for 404); empty when the code has
// none.
std::string_view reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

struct ClientOptions {
    // Zero means no limit.
    std::chrono::milliseconds total_timeout{0};  // the whole exchange
    std::chrono::milliseconds head_timeout{0};   // from the start until the response head is in
    std::chrono::milliseconds body_timeout{0};   // from the head until the body has ended
    std::chrono::milliseconds connect_timeout{0};  // until the connection (TLS included) is up; zero: curl's default
    std::chrono::milliseconds idle_timeout{0};     // this long with no byte received ends it
    bool https_only = true;
    // Ignore the proxy settings of the environment and connect directly (for
    // servers on this computer).
    bool no_proxy = false;
    // A PEM file of trusted CAs in place of the system's; empty: the system's.
    std::string ca_file;
    // Redirects followed at most; zero: none followed.
    int max_redirects = 0;
    // False: a POST body goes out at once, never after "Expect: 100-continue".
    bool expect_continue = true;
};

struct ResponseHead {
    int status = 0;
    std::string content_type;  // empty when the server sent none
    std::string location;      // the Location header, when there was one
    std::optional<std::uint64_t> content_length;  // the declared body length, when there was one
};

// What one exchange came to.
struct Exchange {
    std::optional<ResponseHead> head;  // set once a final response head arrived
    bool completed = false;            // the body was read to its end
    bool stopped = false;              // a callback asked to stop
    bool timed_out = false;
    std::string error;  // the client's description when neither completed nor stopped
};

class Client {
  public:
    // Return false to stop the exchange.
    using OnHead = std::function<bool(const ResponseHead&)>;
    using OnBody = std::function<bool(std::string_view)>;

    static Result<Client> create(const ClientOptions& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sends one GET with no added headers. `on_head` runs once, when the final
    // response head is complete; `on_body` for every piece of the body.
    Exchange get(const std::string& url, const OnHead& on_head, const OnBody& on_body);
    // The same with extra request headers ("Name: value"), e.g. credentials.
    Exchange get(const std::string& url, const std::vector<std::string>& headers,
                 const OnHead& on_head, const OnBody& on_body);

    // Sends one POST of `body` with the given request headers (the content
    // type among them), otherwise like `get`.
    Exchange post(const std::string& url, const std::vector<std::string>& headers,
                  std::string_view body, const OnHead& on_head, const OnBody& on_body);

    // Sends one request of any method with the given headers and, when
    // `body` is set, that body; without one the request carries no body at
    // all. A header "Name:" with no value removes one the client would add
    // (curl's own Accept and Expect).
    Exchange request(std::string_view method, const std::string& url,
                     const std::vector<std::string>& headers, const std::string_view* body,
                     const OnHead& on_head, const OnBody& on_body);

  private:
    Exchange perform(std::string_view method, const std::string& url,
                     const std::vector<std::string>& headers, const std::string_view* body,
                     const OnHead& on_head, const OnBody& on_body);
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
