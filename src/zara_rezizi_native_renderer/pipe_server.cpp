#include "zara_rezizi_native_renderer/pipe_server.hpp"

#include <cstdio>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/local_endpoint.hpp"
#include "platform/private_files.hpp"
#include "platform/thread.hpp"
#include "util/json_writer.hpp"
#include "util/unicode.hpp"
#include "zara_rezizi_native_renderer/render_job.hpp"
#include "zara_rezizi_native_renderer/render_slides.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace fs = std::filesystem;

const json::Record<PipeRequest>& PipeRequest::json_record() {
    static const json::Record<PipeRequest> r("PipeRequest", {
        json::field<&PipeRequest::type>("type"),
        json::field<&PipeRequest::protocolVersion>("protocolVersion"),
        json::field<&PipeRequest::requestId>("requestId"),
        json::field<&PipeRequest::input>("input"),
    });
    return r;
}

namespace {

void say_line(const ServerOptions& options, const std::string& text) {
    const std::string line = std::string(kLogPrefix) + text;
    if (options.log) {
        options.log(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string describe_wait(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " seconds";
    return std::to_string(wait.count()) + " milliseconds";
}

// The bytes before the first line feed, or the failure text.
Result<std::string> read_request_line(platform::LocalConnection& client, const ServerOptions& options) {
    std::string buffer;
    std::vector<char> piece(kReadPieceBytes);
    for (;;) {
        auto r = client.read(piece.data(), piece.size(), options.request_byte_wait);
        switch (r.kind) {
            case platform::LocalRead::timed_out:
                return err("Could not read native renderer IPC: no request within " +
                           describe_wait(options.request_byte_wait));
            case platform::LocalRead::failed:
                return err("Could not read native renderer IPC: " + r.error);
            case platform::LocalRead::closed:
                say_line(options, "read 0 IPC bytes");
                return err("Native renderer IPC closed before a request was received");
            case platform::LocalRead::data:
                break;
        }
        say_line(options, "read " + std::to_string(r.count) + " IPC bytes");
        const std::size_t searched = buffer.size();
        buffer.append(piece.data(), r.count);
        // The cap comes first: a line feed in the piece that crosses it does
        // not save the request.
        if (buffer.size() > kMaxRequestBytes) return err("Native renderer IPC request exceeded 64 MB");
        const std::size_t lf = buffer.find('\n', searched);
        if (lf != std::string::npos) {
            buffer.resize(lf);
            say_line(options, "read frame complete: " + std::to_string(lf) + " bytes");
            return buffer;
        }
    }
}

bool request_id_missing(const std::optional<std::string>& id) {
    return !id || unicode::trim_white_space(*id).empty();
}

std::string answer_render(const PipeRequest& request, const ServerOptions& options) {
    if (request_id_missing(request.requestId) || !request.input)
        return pipe_error_response("render-slides requires requestId and input");
    Result<RenderResult> outcome = err("");
    try {
        outcome = render_slides(options.app, *request.requestId, *request.input);
    } catch (const std::exception& e) {
        return pipe_error_response(std::string("Native renderer task failed: ") + e.what());
    } catch (...) {
        return pipe_error_response("Native renderer task failed: unknown failure");
    }
    if (!outcome) return pipe_error_response(outcome.error());
    auto value = render_result_json(*outcome);
    if (!value) return pipe_ok_response(nlohmann::json{{"ok", false}});
    return pipe_ok_response(*value);
}

// The response to one request line.
std::string answer(std::string_view line, const ServerOptions& options) {
    auto request = json::from_json_text<PipeRequest>(line);
    if (!request) {
        say_line(options, "request parse failed: " + request.error());
        return pipe_error_response("Invalid native renderer request: " + request.error());
    }
    say_line(options, "parsed request type=" + request->type +
                     " protocol=" + std::to_string(request->protocolVersion));
    if (request->protocolVersion != kRendererProtocolVersion)
        return pipe_error_response("Unsupported native renderer protocol version");
    if (request->type == "status") {
        say_line(options, "status request accepted");
        return pipe_ok_response(renderer_status_result());
    }
    if (request->type == "render-slides") {
        say_line(options, "render request accepted");
        return answer_render(*request, options);
    }
    return pipe_error_response("Unknown native renderer request: " + request->type);
}

void native_renderer_runtime_thread(const ServerOptions& options) {
    platform::name_current_thread(std::string(kRendererThreadName));
    say_line(options, "runtime ready");
    serve_native_renderer_pipe(options);
}

}  // namespace

Result<fs::path> renderer_socket_path() {
    auto runtime = platform::get_env("XDG_RUNTIME_DIR");
    fs::path dir;
    if (runtime && !runtime->empty()) {
        dir = *runtime;
        QV_TRY(platform::ensure_private_dir(dir));
    } else {
        QV_TRY_ASSIGN(dir, platform::private_temp_dir());
    }
    return dir / std::string(kRendererSocketName);
}

nlohmann::json renderer_status_result() {
    return nlohmann::json{{"capabilities", {{"renderSlides", true}}},
                          {"engine", "WebView2"},
                          {"protocolVersion", kRendererProtocolVersion}};
}

std::string pipe_ok_response(const nlohmann::json& result) {
    std::string out = json::write_compact(nlohmann::json{{"ok", true}, {"result", result}});
    out += '\n';
    return out;
}

std::string pipe_error_response(std::string_view message) {
    std::string out =
        json::write_compact(nlohmann::json{{"error", {{"message", std::string(message)}}}, {"ok", false}});
    out += '\n';
    return out;
}

Result<void> start_native_renderer_host(app::App& app) {
    ServerOptions options;
    options.app = &app;
    return start_native_renderer_host(std::move(options));
}

Result<void> start_native_renderer_host(ServerOptions options) {
    say_line(options, "starting protocol v" + std::to_string(kRendererProtocolVersion) + " host");
    if (!platform::start_detached_thread(
            [options = std::move(options)] { native_renderer_runtime_thread(options); }))
        return err("Could not create the native renderer thread");
    return {};
}

void serve_native_renderer_pipe(const ServerOptions& options) {
    Result<fs::path> path = options.socket_path.empty() ? renderer_socket_path()
                                                        : Result<fs::path>(options.socket_path);
    if (!path) {
        say_line(options, "pipe creation failed: " + path.error());
        return;
    }
    auto listener = platform::LocalListener::listen(*path);
    if (!listener) {
        say_line(options, "pipe creation failed: " + listener.error());
        return;
    }
    const std::uint32_t self = platform::current_user_id();
    for (;;) {
        say_line(options, "waiting for client on " + listener->path().string());
        auto client = listener->accept();
        if (options.stop && options.stop->load()) return;
        if (!client) {
            say_line(options, "pipe connection failed: " + client.error());
            continue;
        }
        const auto peer = client->peer_uid();
        if (!peer || *peer != self) {
            say_line(options, "refused client of another user (uid " +
                             (peer ? std::to_string(*peer) : std::string("unknown")) + ")");
            continue;
        }
        say_line(options, "client connected");
        auto done = handle_pipe_client(*client, options);
        if (done)
            say_line(options, "response consumed by client");
        else
            say_line(options, "response failed: " + done.error());
    }
}

Result<void> handle_pipe_client(platform::LocalConnection& client, const ServerOptions& options) {
    say_line(options, "handling connected client");
    std::string response;
    auto line = read_request_line(client, options);
    if (!line) {
        say_line(options, "read frame failed: " + line.error());
        response = pipe_error_response(line.error());
    } else {
        response = answer(*line, options);
    }
    line = err("");  // the request may be 64 MiB: not kept through the close wait

    say_line(options, "writing " + std::to_string(response.size()) + " response bytes");
    if (auto w = client.write_all(response); !w) return err("Could not write native renderer IPC: " + w.error());
    say_line(options, "response write completed; awaiting client close");
    char one = 0;
    auto r = client.read(&one, 1, options.close_wait);
    switch (r.kind) {
        case platform::LocalRead::data:
        case platform::LocalRead::closed:
            return {};
        case platform::LocalRead::timed_out:
            say_line(options, "client-close wait timed out after response write");
            return {};
        case platform::LocalRead::failed:
            break;
    }
    return err("Client close acknowledgement failed: " + r.error);
}

}  // namespace qv::zara_rezizi_native_renderer
