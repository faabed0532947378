#pragma once
// The local credential server: loopback HTTP on an ephemeral port of
// 127.0.0.1 through which our own children fetch skill credentials and ask
// which businesses the verified account may use. Every request carries the
// per-run access token (header x-dravik-credential-token); children learn
// port and token from QV_CREDENTIAL_IPC_PORT and QV_CREDENTIAL_IPC_TOKEN.
//
// Connections are served side by side, at most 128 at once (a new one
// beyond that closes the oldest), each with a deadline, so idle or slow
// clients cannot hold up a good request; accept failures of a passing kind
// (interrupted, aborted, out of descriptors) are retried after a short pause
// rather than ending the server.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::settings {

struct CredentialServerInfo {
    std::uint16_t port = 0;
    std::string token;
};

// Started on first use; concurrent first callers wait for the one start.
// An error when the listener cannot be bound ("bind credential ipc server: ...").
Result<CredentialServerInfo> credential_server_info();

// The decoded value of a query parameter of a request target, or none.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// "HTTP/1.1 <status>" with the JSON content type, length and Connection: close.
std::string http_json_response(std::string_view status, std::string_view body);

// The access check of the business-access route; installed by the accounts
// module. Answers the JSON value text, or a failure text ("400: ..." for a
// bad request). Without one, every request is forbidden.
using BusinessAccessFn = std::function<Result<std::string>(const std::vector<std::string>& ids)>;
void set_business_access_check(BusinessAccessFn fn);

// The answer to one request, given what has arrived so far and a way to read
// more (none when the peer closed, timed out or failed). None: close without
// answering. `port` is the server's own, for the Host check.
using ReadMore = std::function<std::optional<std::string>(std::size_t max_bytes)>;
std::optional<std::string> answer_credential_request(const ReadMore& read_more,
                                                     std::string_view token, std::uint16_t port);

}  // namespace qv::settings
