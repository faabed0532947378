#pragma once
// The renderer socket: other local programs of this user ask for the
// renderer's status or for a render job, one JSON request line and one JSON
// response line per connection. On Linux the endpoint is the Unix domain
// socket `kRendererSocketName` in $XDG_RUNTIME_DIR (else in
// <temp>/quorvel-<uid>), mode 0600; a client of another user is closed
// unanswered.
//
// Clients are served side by side, at most `kMaxClients` at once, so a
// client that says nothing delays nobody else. Render jobs still run one at
// a time, in turn; a request line past `kLargeRequestBytes` waits for that
// same turn before it is read further, so only one request that large is
// held at a time. At the limit the longest-connected client that is still
// silent (or already answered) is closed to make room; when every client is
// busy with a render, new ones wait in the socket's backlog.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json_record.hpp"
#include "util/result.hpp"
#include "zara_rezizi_native_renderer/render_input.hpp"

namespace qv::app {
class App;
}
namespace qv::zara_rezizi_native_renderer {

inline constexpr std::string_view kRendererSocketName = "dravik-zara-rezizi-native-renderer-v1";
inline constexpr std::uint32_t kRendererProtocolVersion = 1;
inline constexpr std::size_t kReadPieceBytes = 8192;
inline constexpr std::size_t kMaxRequestBytes = 67108864;
inline constexpr std::chrono::milliseconds kClientCloseWait{2000};
// The whole request line must arrive within this, from the connection on
// (time spent waiting for the job turn not counted).
inline constexpr std::chrono::milliseconds kRequestWait{30000};
inline constexpr std::size_t kMaxClients = 32;
inline constexpr std::size_t kLargeRequestBytes = 1 << 20;
inline constexpr std::string_view kRendererThreadName = "zara-rezizi-native-renderer";

struct PipeRequest {
    std::string type;
    std::uint32_t protocolVersion = 0;
    std::optional<std::string> requestId;
    std::optional<RenderInput> input;

    static const json::Record<PipeRequest>& json_record();
};

struct ServerOptions {
    app::App* app = nullptr;
    // Empty: the socket's usual place (renderer_socket_path).
    std::filesystem::path socket_path;
    std::chrono::milliseconds request_wait = kRequestWait;
    std::chrono::milliseconds close_wait = kClientCloseWait;
    // Each diagnostic line, without its line feed; empty: standard error.
    std::function<void(const std::string&)> log;
    // Set and then connect once to end the loop (tests).
    std::atomic<bool>* stop = nullptr;
};

// $XDG_RUNTIME_DIR/NAME, else <temp>/quorvel-<uid>/NAME; the folder checked
// as a private folder of ours.
Result<std::filesystem::path> renderer_socket_path();

std::string pipe_ok_response(const nlohmann::json& result);
std::string pipe_error_response(std::string_view message);
nlohmann::json renderer_status_result();

// Writes the start-up line and starts the named, detached server thread.
// Only a thread that cannot be created fails.
Result<void> start_native_renderer_host(app::App& app);
Result<void> start_native_renderer_host(ServerOptions options);

// The server loop; ends only when the socket cannot be set up (or on stop,
// after every client's thread has ended).
void serve_native_renderer_pipe(const ServerOptions& options);

}  // namespace qv::zara_rezizi_native_renderer
