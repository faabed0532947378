#pragma once
// The native widgets' HTTPS client: a new client for every call, one request,
// a total time-out, at most 10 redirects on https only, certificates always
// checked (against DRAVIK_WIDGET_CA_FILE when set, else the system's), no
// "Expect: 100-continue", and curl's "Accept: */*" unless the request sets
// its own. Headers go out in the order given.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::widgets {

struct WidgetRequest {
    bool post = false;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::seconds timeout{15};
    // Reads no body when the status is outside 200 to 299.
    bool skip_error_body = false;
};

struct WidgetReply {
    enum class Failure { None, Create, Send, Read };
    Failure failure = Failure::None;
    std::string error;  // the client's description of the failure
    int status = 0;
    std::string body;
};

WidgetReply send_widget_request(const WidgetRequest& request);

// A GET of a public profile page as a browser asks for it (15 seconds, no
// body read on an error status).
WidgetRequest public_page_request(std::string url);

// The sentence of a failed exchange: the client's description alone when it
// could not be created, else after the send or the read prefix; none when
// the service answered.
std::optional<std::string> exchange_failure(const WidgetReply& reply, std::string_view send_prefix,
                                            std::string_view read_prefix);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// "https://" and the host taken from the setting `variable` (a host name with
// an optional port). An error sentence names the setting when it is unset or
// holds more than a host.
struct HostUrl {
    bool ok = false;
    std::string text;  // the URL prefix, or the sentence
};
HostUrl https_origin(const std::string& variable);

}  // namespace qv::widgets
