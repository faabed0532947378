/*
 * Lists, reads and clears the chat sessions kept as JSON files under the profile folder, by
 * project, then topic, then a `sessions` folder. Listing walks the whole tree and skips what it
 * cannot read, so one damaged file does not hide the rest. Reading and clearing take ids from the
 * caller, and `check_file_name` has to pass each id before it becomes part of a path. Nothing is
 * cached: each call goes to the disk again.
 */
#include "roster/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bounded_read.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_reader.hpp"
#include "util/json_utf8.hpp"
#include "util/text.hpp"

namespace qv::roster {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Session files are whole chat histories; nothing sane comes near this.
constexpr std::uint64_t kMaxSessionBytes = 256ull * 1024 * 1024;

// Fails on a file over the cap or on bytes that are not UTF-8. The listing skips such a file,
// while `read_session` reports the text of the error.
Result<std::string> read_utf8(const fs::path& file) {
    QV_TRY_ASSIGN(platform::BoundedRead read, platform::read_file_capped(file, kMaxSessionBytes));
    if (read.too_large) return err("the file is larger than 256 MB");
    if (!text::is_valid_utf8(read.bytes)) return err("stream did not contain valid UTF-8");
    return std::move(read.bytes);
}

std::string name_of(const fs::path& p) {
    return json::to_valid_utf8(p.filename().string());
}

// A folder in its own right: a link to one does not count.
bool is_real_dir(const fs::directory_entry& e) {
    std::error_code ec;
    // `symlink_status` describes the link itself, where `status` would follow it and report the
    // folder behind it.
    return e.symlink_status(ec).type() == fs::file_type::directory;
}

// `name` of project.json or topic.json when it is a string, else the id.
std::string display_name(const fs::path& file, const std::string& id) {
    // An unreadable, malformed or nameless file is no error here; the id is shown instead.
    auto text = read_utf8(file);
    if (!text) return id;
    auto value = json::parse_json(*text);
    if (!value || !value->is_object()) return id;
    auto it = value->find("name");
    if (it == value->end() || !it->is_string()) return id;
    return it->get<std::string>();
}

// Whole seconds since 1970. An unreadable time gives 0, which puts the session at the end of the
// list.
std::uint64_t modified_seconds(const fs::directory_entry& e) {
    std::error_code ec;
    auto t = e.last_write_time(ec);
    if (ec) return 0;
    const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
    if (since.count() < 0) return 0;  // before 1970
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The entries of a folder that could be read, in the order the listing gives.
std::vector<fs::directory_entry> entries_of(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::directory_entry> out;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end;) {
        out.push_back(*it);
        std::error_code step;
        it.increment(step);
        if (step) break;
    }
    return out;
}

// Keeps the time beside the entry, so sorting need not look into the JSON.
struct Summary {
    std::uint64_t modified;
    Json entry;
};

void list_topic(const fs::path& topic_dir, const Json& base, std::vector<Summary>& out) {
    std::error_code ec;
    auto sessions = entries_of(topic_dir / "sessions", ec);
    if (ec) return;
    for (const auto& s : sessions) {
        const fs::path name = s.path().filename();
        // The match is exact, so "a.JSON" is passed over.
        if (name.extension() != ".json") continue;
        const std::uint64_t modified = modified_seconds(s);
        auto text = read_utf8(s.path());
        if (!text) continue;
        auto value = json::parse_json(*text);
        if (!value || !value->is_object()) continue;
        auto messages = value->find("messages");
        // A session without messages is left out of the list, though `read_session` can still open
        // it by id.
        if (messages == value->end() || !messages->is_array() || messages->empty()) continue;
        // `base` holds the project and topic members shared by all sessions of the topic, so it is
        // copied for each one and then completed.
        Json entry = base;
        // The name without ".json", which is the form `read_session` expects, since it adds the
        // ending back.
        entry["sessionId"] = json::to_valid_utf8(name.stem().string());
        entry["modifiedTs"] = modified;
        entry["messageCount"] = static_cast<std::uint64_t>(messages->size());
        out.push_back({modified, std::move(entry)});
    }
}

}  // namespace

Result<void> check_file_name(const std::string& name, const char* what) {
    // Refuses anything that could lead out of the intended folder: separators, a lone dot, and
    // ".." anywhere, so "a..b" fails too. The explicit length 3 is needed because the NUL would
    // otherwise end the search set after two characters.
    const bool bad = name.empty() || name == "." || name.find("..") != std::string::npos ||
                     name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
    if (bad) return err(std::string("Invalid ") + what + ": \"" + json::to_valid_utf8(name) + "\"");
    return {};
}

Result<Json> list_sessions() {
    auto home = platform::profile_dir();
    if (!home) return err("Cannot determine home directory");
    std::error_code ec;
    auto projects = entries_of(*home / ".dravik" / "projects", ec);
    if (ec) return err(ec.message());
    std::vector<Summary> found;
    for (const auto& p : projects) {
        if (!is_real_dir(p)) continue;
        const std::string project_id = name_of(p.path());
        // These two projects are left out of the list only; reading and clearing accept their ids.
        if (project_id == "cron-pulse" || project_id == "news-scanner") continue;
        const std::string project_name = display_name(p.path() / "project.json", project_id);
        auto topics = entries_of(p.path() / "topics", ec);
        // A project without a readable `topics` folder is skipped, whereas a failure on the
        // projects folder above ends the listing. `ec` can be reused because opening a folder sets
        // it afresh.
        if (ec) continue;
        for (const auto& t : topics) {
            if (!is_real_dir(t)) continue;
            const std::string topic_id = name_of(t.path());
            Json base = {{"projectId", project_id},
                         {"projectName", project_name},
                         {"topicId", topic_id},
                         {"topicName", display_name(t.path() / "topic.json", topic_id)}};
            list_topic(t.path(), base, found);
        }
    }
    // Newest first. The stable sort leaves sessions with the same second in the order the walk
    // found them.
    std::stable_sort(found.begin(), found.end(),
                     [](const Summary& a, const Summary& b) { return a.modified > b.modified; });
    Json out = Json::array();
    for (auto& s : found) out.push_back(std::move(s.entry));
    return out;
}

Result<Json> read_session(const std::string& project_id, const std::string& topic_id,
                          const std::string& session_id) {
    QV_TRY(check_file_name(project_id, "project id"));
    QV_TRY(check_file_name(topic_id, "topic id"));
    QV_TRY(check_file_name(session_id, "session id"));
    auto home = platform::profile_dir();
    if (!home) return err("Cannot determine home directory");
    const fs::path file = *home / ".dravik" / "projects" / project_id / "topics" / topic_id /
                          "sessions" / (session_id + ".json");
    auto text = read_utf8(file);
    if (!text) return err("Failed to read session: " + text.error());
    auto value = json::parse_json(*text);
    if (!value) return err("Failed to parse session: " + value.error());
    // Any valid JSON is returned, not just objects with messages as the listing requires.
    return std::move(value).value();
}

Result<Json> clear_chat_history(const std::string& project_id, const std::string& topic_id) {
    QV_TRY(check_file_name(project_id, "project id"));
    QV_TRY(check_file_name(topic_id, "topic id"));
    auto home = platform::profile_dir();
    if (!home) return err("Could not find home directory");
    const fs::path projects = *home / ".dravik" / "projects";
    const fs::path dir = projects / project_id / "topics" / topic_id / "sessions";
    // Each level must be a folder of the store itself: a link in the way
    // could point anywhere, and only this topic's sessions may go.
    std::error_code ec;
    // Goes from the outermost level inwards, because `symlink_status` examines just the last part
    // of a path and follows links before it. A missing level means there is nothing to clear and
    // counts as success.
    for (const fs::path& level : {projects / project_id, projects / project_id / "topics",
                                  projects / project_id / "topics" / topic_id, dir}) {
        auto type = fs::symlink_status(level, ec).type();
        if (type == fs::file_type::not_found)
            return Json("Chat history cleared");  // nothing stored
        if (type != fs::file_type::directory)
            return err("Failed to read sessions dir: Not a directory");
    }
    auto entries = entries_of(dir, ec);
    if (ec) return err("Failed to read sessions dir: " + ec.message());
    for (const auto& e : entries) {
        std::error_code status_ec;
        // Subfolders stay, and the loop does not descend into them. Everything else goes, whatever
        // its ending; for a link, `remove` deletes the link and not its target.
        if (e.symlink_status(status_ec).type() == fs::file_type::directory) continue;
        std::error_code rm;
        fs::remove(e.path(), rm);  // one that cannot go stays; the rest still do
    }
    return Json("Chat history cleared");
}

}  // namespace qv::roster
