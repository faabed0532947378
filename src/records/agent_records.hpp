#pragma once
// The agent roster's records as they cross the core: agents as the backend
// returns them, the page's create and update requests, an agent's past
// dispatches and the files of the shared reference folder. Each reads from a
// JSON object by key or from a JSON array of its values in declared order;
// decode with json::decode<T> (util/json_record.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_value.hpp"

namespace qv::json {
template <class R>
class Record;
}

namespace qv::records {

struct AgentRecord {
    std::string id;
    std::string name;
    std::optional<std::string> title;
    std::string model;
    std::optional<std::string> provider;
    std::string persona;
    std::optional<std::string> role;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> gender;
    std::optional<std::string> voice;
    std::optional<bool> preset;
    std::optional<std::vector<std::string>> referenceFiles;
    std::optional<std::string> heygenAvatarId;
    json::OptValue heygenAvatarVariants;
    std::optional<std::string> heygenVoiceId;
    std::string createdAt;
    static const json::Record<AgentRecord>& json_record();
};

struct CreateAgentRequest {
    std::string name;
    std::optional<std::string> title;
    std::string model;
    std::string persona;
    std::optional<std::string> role;
    std::optional<std::string> provider;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> gender;
    std::optional<std::string> voice;
    std::optional<bool> preset;
    static const json::Record<CreateAgentRequest>& json_record();
};

struct UpdateAgentRequest {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::optional<std::string> model;
    std::optional<std::string> persona;
    std::optional<std::string> provider;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> gender;
    std::optional<std::string> voice;
    std::optional<std::vector<std::string>> referenceFiles;
    json::OptValue heygenAvatarVariants;
    static const json::Record<UpdateAgentRequest>& json_record();
};

struct DispatchHistoryEntry {
    std::string id;
    std::string task;
    std::string result;
    std::string timestamp;
    static const json::Record<DispatchHistoryEntry>& json_record();
};

struct ReferenceFileInfo {
    std::string filename;
    std::uint64_t size = 0;
    std::string modified;
    static const json::Record<ReferenceFileInfo>& json_record();
};

}  // namespace qv::records
