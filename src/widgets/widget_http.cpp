/*
 * Carries one widget request over HTTPS and reports the outcome as data, keeping transport
 * failures apart from HTTP statuses. Callers build the URL on https_origin, send the request, pass
 * the reply to exchange_failure, and only then look at the status, which remains 0 if no head
 * arrived.
 */
#include "widgets/widget_http.hpp"

#include "platform/env.hpp"
#include "util/http_client.hpp"
#include "widgets/widget_text.hpp"

namespace qv::widgets {

WidgetReply send_widget_request(const WidgetRequest& request) {
    WidgetReply reply;
    http::ClientOptions options;
    options.total_timeout = request.timeout;
    options.max_redirects = 10;
    options.expect_continue = false;
    options.ca_file = platform::get_env("DRAVIK_WIDGET_CA_FILE").value_or("");
    auto client = http::Client::create(options);
    if (!client) {
        reply.failure = WidgetReply::Failure::Create;
        reply.error = client.error();
        return reply;
    }
    std::vector<std::string> headers;
    headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) headers.push_back(name + ": " + value);

    // Both callbacks write into the local reply by reference. Returning false here stops the
    // exchange before the body, so an unwanted error page isn't downloaded.
    auto on_head = [&](const http::ResponseHead& head) {
        reply.status = head.status;
        return !(request.skip_error_body && (head.status < 200 || head.status > 299));
    };
    auto on_body = [&](std::string_view piece) {
        reply.body.append(piece);
        return true;
    };
    http::Exchange ex = request.post
                            ? client->post(request.url, headers, request.body, on_head, on_body)
                            : client->get(request.url, headers, on_head, on_body);
    // A stop requested by on_head still counts as an answer: the status is set, the body is empty
    // and failure stays None.
    if (ex.completed || ex.stopped) return reply;
    // Without a head nothing was answered; after it, the body broke off.
    reply.failure = ex.head ? WidgetReply::Failure::Read : WidgetReply::Failure::Send;
    reply.error = ex.error;
    return reply;
}

WidgetRequest public_page_request(std::string url) {
    WidgetRequest req;
    req.url = std::move(url);
    req.timeout = std::chrono::seconds(15);
    req.skip_error_body = true;
    req.headers = {
        {"User-Agent", std::string(kBrowserUserAgent)},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
    };
    return req;
}

std::optional<std::string> exchange_failure(const WidgetReply& reply, std::string_view send_prefix,
                                            std::string_view read_prefix) {
    // An HTTP error such as 404 is None here, so a null result doesn't mean success; callers still
    // test is_success.
    switch (reply.failure) {
        case WidgetReply::Failure::None: return std::nullopt;
        case WidgetReply::Failure::Create: return reply.error;
        case WidgetReply::Failure::Send: return std::string(send_prefix) + reply.error;
        case WidgetReply::Failure::Read: return std::string(read_prefix) + reply.error;
    }
    return reply.error;
}

HostUrl https_origin(const std::string& variable) {
    auto host = platform::get_env(variable);
    if (!host || host->empty())
        return {false, variable + " is not set; set it to the service's host name"};
    // A host and a port only: nothing that could start a path, query,
    // fragment or user part, and no blanks or controls.
    for (unsigned char c : *host) {
        // With a signed char, bytes from 0x80 up would be negative and fall under the first test;
        // the unsigned loop variable lets them pass.
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
            return {false, variable + " must hold a host name with an optional port, nothing else"};
    }
    return {true, "https://" + *host};
}

}  // namespace qv::widgets
