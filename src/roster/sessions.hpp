#pragma once
// The chat session store on disk, read and cleared for the page:
//   ~/.dravik/projects/<projectId>/project.json           {"name": ...}
//   .../topics/<topicId>/topic.json                        {"name": ...}
//   .../topics/<topicId>/sessions/<sessionId>.json         one session
// The backend writes the tree; the core only lists, reads and clears it.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace qv::roster {

// Every stored session with at least one message, newest first.
Result<nlohmann::json> list_sessions();
// One session file's JSON, as stored.
Result<nlohmann::json> read_session(const std::string& project_id, const std::string& topic_id,
                                    const std::string& session_id);
// Deletes the files of one topic's sessions folder.
Result<nlohmann::json> clear_chat_history(const std::string& project_id,
                                          const std::string& topic_id);

// A name from the page that becomes one component of a path: not empty, not
// ".", without "..", a separator or NUL (so not absolute either). The error
// names `what`.
Result<void> check_file_name(const std::string& name, const char* what);

}  // namespace qv::roster
