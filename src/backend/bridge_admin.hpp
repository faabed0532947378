#pragma once
// Admin calls to the running bridge on 127.0.0.1 at the current bridge port,
// each proving itself with the admin token. The alert blocks (5 s at most)
// and reports a refusal; the two notices are fire and forget on a thread of
// their own, and a notice sent while no bridge runs is lost.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::bridge {

Result<void> post_bridge_broadcast_alert(const std::string& alert_type, const std::string& title,
                                         const std::string& body,
                                         const std::optional<std::string>& job_id,
                                         const std::optional<nlohmann::json>& data);

void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id);
void broadcast_confirm_required(const std::optional<nlohmann::json>& confirmation,
                                const std::string& project_id, const std::string& topic_id);

// The pieces, for tests and for the other senders.
std::string alert_body(const std::string& alert_type, const std::string& title,
                       const std::string& body, const std::optional<std::string>& job_id,
                       const std::optional<nlohmann::json>& data);
std::string history_notice_body(const std::string& project_id, const std::string& topic_id);
std::string confirm_notice_body(const nlohmann::json& confirmation, const std::string& project_id,
                                const std::string& topic_id);
std::string raw_admin_request(const std::string& path, std::uint16_t port, const std::string& token,
                              const std::string& body);
// Connects (400 ms), writes the whole text (400 ms), closes; reports nothing.
void send_raw_admin_request(std::uint16_t port, const std::string& request);
// One POST of a JSON body to an admin path with the admin token, 5 s for the
// whole request; the answer's status code, or the transport's error.
Result<int> post_admin_request(std::uint16_t port, const std::string& path, const std::string& body);

}  // namespace qv::bridge
