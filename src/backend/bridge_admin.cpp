/*
 * Sends JSON posts to the bridge on the loopback address, in two ways. Alerts and other admin
 * requests block the caller: they connect, write and read the status line under one shared
 * deadline. Notices are built on the calling thread and sent from a detached one, which never
 * reads the answer. Both drive asynchronous socket calls on a private io_context, because that is
 * what lets each step be given up at a deadline. The body builders replace invalid UTF-8, where a
 * plain dump would throw.
 */
#include "backend/bridge_admin.hpp"

#include <asio.hpp>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/bridge.hpp"
#include "settings/bridge_token.hpp"
#include "util/http_client.hpp"

namespace qv::bridge {
namespace {

using Json = nlohmann::json;
using asio::ip::tcp;

constexpr auto kAlertTimeout = std::chrono::seconds(5);
// Applies to the connect and to the write separately, so a notice can hold its thread for about
// 800 ms.
constexpr auto kNoticeStepTimeout = std::chrono::milliseconds(400);

const tcp::endpoint loopback(std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// A missing member, one of another type, or a value that is no object gives empty text, so the
// notice still carries the key.
std::string text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Runs the context until `done` or the deadline; false on the deadline.
bool run_until(asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline) {
    // A context that ran out of work stays stopped until restarted.
    io.restart();
    // The completion handler sets this flag from inside run_one_for, on this same thread, so a
    // plain bool is enough.
    while (!done) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        io.run_one_for(deadline - now);
        // Stopped without the flag means that no work is left, so waiting longer could not set it.
        if (io.stopped() && !done) return false;
    }
    return true;
}

// One POST over HTTP/1.1; the answer's status code, or the transport's error.
Result<int> post_loopback(std::uint16_t port, const std::string& path, const std::string& token,
                          const std::string& body) {
    // Shared by all three steps: if the connect takes 3 s, the write and the read have 2 s left
    // between them.
    const auto deadline = std::chrono::steady_clock::now() + kAlertTimeout;
    asio::io_context io;
    tcp::socket sock(io);
    asio::error_code ec;
    bool done = false;

    sock.async_connect(loopback(port), [&](const asio::error_code& e) { ec = e; done = true; });
    if (!run_until(io, done, deadline)) return err("Operation timed out");
    if (ec) return err(ec.message());

    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nX-Dravik-Admin-Token: " + token +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    // Without this reset the flag left by the connect would make run_until return before the write
    // had finished.
    done = false;
    // asio::buffer only refers to the text, so the request must be a named string that lives until
    // the write ends.
    asio::async_write(sock, asio::buffer(req), [&](const asio::error_code& e, std::size_t) { ec = e; done = true; });
    if (!run_until(io, done, deadline)) return err("Operation timed out");
    if (ec) return err(ec.message());

    asio::streambuf in;
    done = false;
    // Reads until the first line is complete; headers and body are not looked at, and the
    // connection is dropped on return.
    asio::async_read_until(sock, in, "\r\n", [&](const asio::error_code& e, std::size_t) { ec = e; done = true; });
    if (!run_until(io, done, deadline)) return err("Operation timed out");
    if (ec) return err(ec.message());
    std::istream line(&in);
    std::string version;
    int status = 0;
    line >> version >> status;
    // "HTTP/1.1 204 No Content" gives 204. A line without a number leaves the status at 0 or unset
    // by the peer, which the range test refuses.
    if (version.rfind("HTTP/", 0) != 0 || status < 100 || status > 999)
        return err("Invalid HTTP response from the bridge");
    return status;
}

void start_notice(std::string path, std::string body) {
    const std::uint16_t port = current_bridge_port();
    // Built before the thread starts, since the detached thread may outlive the caller's strings;
    // it owns its copy of the text.
    std::string request = raw_admin_request(path, port, settings::process_bridge_admin_token(), body);
    try {
        std::thread([port, request = std::move(request)] { send_raw_admin_request(port, request); })
            .detach();
    } catch (const std::system_error&) {
        // No thread to send it on: the notice is lost, like one sent while the bridge is down.
    }
}

}  // namespace

std::string alert_body(const std::string& alert_type, const std::string& title,
                       const std::string& body, const std::optional<std::string>& job_id,
                       const std::optional<Json>& data) {
    Json j = Json::object();
    j["alertBody"] = body;
    j["alertType"] = alert_type;
    // Absent data and job id are sent as null rather than left out, so the object has the same
    // five keys each time.
    j["data"] = data ? *data : Json(nullptr);
    j["jobId"] = job_id ? Json(*job_id) : Json(nullptr);
    j["title"] = title;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string history_notice_body(const std::string& project_id, const std::string& topic_id) {
    // Declaration order, not byte order; both happen to agree here.
    nlohmann::ordered_json j;
    j["projectId"] = project_id;
    j["topicId"] = topic_id;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string confirm_notice_body(const Json& confirmation, const std::string& project_id,
                                const std::string& topic_id) {
    Json j = Json::object();
    j["nonce"] = text_member(confirmation, "nonce");
    Json params = Json::object();
    if (confirmation.is_object()) {
        // Passed on with whatever type it has; only an absent member becomes an empty object.
        if (auto it = confirmation.find("params"); it != confirmation.end()) params = *it;
    }
    j["params"] = params;
    j["projectId"] = project_id;
    j["reason"] = text_member(confirmation, "reason");
    j["toolName"] = text_member(confirmation, "toolName");
    j["topicId"] = topic_id;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string raw_admin_request(const std::string& path, std::uint16_t port, const std::string& token,
                              const std::string& body) {
    return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nX-Dravik-Admin-Token: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

void send_raw_admin_request(std::uint16_t port, const std::string& request) {
    // This runs as the body of a detached thread, where an escaping exception would terminate the
    // whole program.
    try {
        asio::io_context io;
        tcp::socket sock(io);
        asio::error_code ec;
        bool done = false;
        sock.async_connect(loopback(port), [&](const asio::error_code& e) { ec = e; done = true; });
        if (!run_until(io, done, std::chrono::steady_clock::now() + kNoticeStepTimeout) || ec) return;
        done = false;
        asio::async_write(sock, asio::buffer(request),
                          [&](const asio::error_code& e, std::size_t) { ec = e; done = true; });
        // The outcome is ignored: after a timeout or a failed write there is nothing left to do
        // but close.
        run_until(io, done, std::chrono::steady_clock::now() + kNoticeStepTimeout);
        sock.close(ec);
    } catch (const std::exception&) {
    }
}

Result<void> post_bridge_broadcast_alert(const std::string& alert_type, const std::string& title,
                                         const std::string& body,
                                         const std::optional<std::string>& job_id,
                                         const std::optional<Json>& data) {
    const std::uint16_t port = current_bridge_port();
    const std::string text = alert_body(alert_type, title, body, job_id, data);
    Result<int> status = post_admin_request(port, "/admin/broadcast-alert", text);
    if (!status) {
        std::cerr << "[bridge_broadcast_alert] Bridge not running or unreachable: " << status.error()
                  << "\n";
        // An unreachable bridge counts as success, because there are no companion apps to alert
        // through it. Only an answer outside 200 to 299, such as 403, becomes an error.
        return {};
    }
    if (*status >= 200 && *status <= 299) return {};
    return err("Bridge admin error: " + http::status_text(*status));
}

Result<int> post_admin_request(std::uint16_t port, const std::string& path, const std::string& body) {
    // Socket setup and the token call may throw; callers get such a failure as an error Result
    // instead.
    try {
        return post_loopback(port, path, settings::process_bridge_admin_token(), body);
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id) {
    start_notice("/admin/notify-history-updated", history_notice_body(project_id, topic_id));
}

void broadcast_confirm_required(const std::optional<Json>& confirmation, const std::string& project_id,
                                const std::string& topic_id) {
    // Without a confirmation there is nothing to announce, so no thread is started.
    if (!confirmation) return;
    start_notice("/admin/broadcast-confirm-required",
                 confirm_notice_body(*confirmation, project_id, topic_id));
}

}  // namespace qv::bridge
