#pragma once
// The chat screen's backend commands: start-up data, a topic's history, one
// plain chat message and the deletion of a topic. Each runs one backend
// operation and reads its reply envelope; nothing is kept between calls.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/conversation_records.hpp"
#include "util/result.hpp"

namespace qv::agents {

// At most this many entries of the runtime's own message log are returned.
inline constexpr std::size_t kHistoryLimit = 200;

Result<nlohmann::json> startup_init(const std::string& project_id, const std::string& topic_id);
Result<nlohmann::json> get_history(const std::string& project_id, const std::string& topic_id);
Result<std::string> send_message(const std::string& project_id, const std::string& topic_id,
                                 const std::string& message);
Result<void> delete_topic(const std::string& project_id, const std::string& topic_id);

// The history entries of a session: the runtime's log when it has any (its
// last 200 entries), else the chat messages as {role, content}.
nlohmann::json history_entries(const Session& session);

}  // namespace qv::agents
