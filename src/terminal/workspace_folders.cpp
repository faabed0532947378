/*
 * Answers the page's folder requests by asking the platform layer or the file system, and turns
 * failures into sentences the page can show. No state is kept between calls, so the functions can
 * run in any order. Scaffolding and listing meet only on disk: a project made by the one is found
 * by the other, unless its name starts with a dot or is not UTF-8. File system errors are taken
 * through error codes, so each step decides whether to fail, skip or go on.
 */
#include "terminal/workspace_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/envelope.hpp"
#include "platform/file_manager.hpp"
#include "platform/opener.hpp"
#include "platform/user_dirs.hpp"
#include "util/json_utf8.hpp"

namespace qv::terminal {
namespace fs = std::filesystem;

namespace {

std::string errno_message(int e) { return std::error_code(e, std::generic_category()).message(); }

// A name that joined to the workspace stays one folder inside it: an
// absolute name would replace the workspace, ".." would climb out of it.
bool is_plain_folder_name(const std::string& name) {
    // "shop" and "..shop" pass, "a/b" and ".." do not. An empty name would pass too;
    // scaffold_project turns it away before asking.
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

std::string get_home_dir() {
    auto home = platform::profile_dir();
    return home ? home->string() : std::string();
}

Result<std::string> get_documents_dir() {
    auto docs = platform::documents_dir();
    if (!docs) return err("Documents folder could not be located; choose a working folder.");
    return docs->string();
}

Result<std::string> get_runtime_profile_dir() {
    auto data = platform::data_dir();
    if (!data) return err("Home directory unavailable");
    return data->string();
}

Result<std::vector<std::string>> list_project_folders(const std::string& workspace_dir) {
    std::vector<std::string> names;
    // No workspace chosen is an empty list, not an error.
    if (workspace_dir.empty()) return names;
    std::error_code ec;
    const fs::path dir(workspace_dir);
    (void)fs::status(dir, ec);
    // A workspace that is missing or cannot be looked up also gives an empty list. One that exists
    // but cannot be opened as a folder, such as a regular file, fails at the iterator below with
    // an error.
    if (ec) return names;
    fs::directory_iterator it(dir, ec);
    if (ec) return err("Failed to read workspace dir: " + ec.message());
    // The stepping uses the error code form, so a read error does not throw; it ends the walk and
    // the names found so far are returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The entry's own type: a link to a folder is not a project folder.
        const fs::file_status st = it->symlink_status(ec);
        // An entry that cannot be examined, for example because it was just deleted, is passed
        // over without ending the walk.
        if (ec) {
            ec.clear();
            continue;
        }
        if (!fs::is_directory(st)) continue;
        std::string name = it->path().filename().string();
        // The names go to the page as JSON text, which cannot carry bytes that are not UTF-8.
        if (name.empty() || name.front() == '.' || !json::is_valid_utf8(name)) continue;
        names.push_back(std::move(name));
    }
    // Directory order is unspecified, so sorting keeps the list stable. Bytes are compared, which
    // puts "Zoo" before "apple".
    std::sort(names.begin(), names.end());
    return names;
}

std::string business_profile_template(const std::string& project_name) {
    return "# " + project_name +
           " Business Profile\n"
           "\n"
           "This file is automatically injected into every AI conversation so your assistant always knows "
           "what you're working on.\n"
           "\n"
           "## About My Business\n"
           "\n"
           "- \n"
           "\n"
           "## Goals\n"
           "\n"
           "- \n"
           "\n"
           "## Key Details\n"
           "\n"
           "- \n";
}

Result<std::string> scaffold_project(const std::string& workspace_dir, const std::string& project_name) {
    if (workspace_dir.empty() || project_name.empty()) return err("workspace_dir and project_name are required");
    if (!is_plain_folder_name(project_name)) {
        return err("The project name must be one folder name: no \"/\", and not \".\" or \"..\"");
    }
    const fs::path project = fs::path(workspace_dir) / project_name;
    // create_directories also makes the project folder and any missing parents, and accepts
    // folders that already exist, so a repeated call fills in what is missing. After a failure the
    // folders made so far stay.
    for (const char* sub : {"notes", "docs", "data"}) {
        std::error_code ec;
        fs::create_directories(project / sub, ec);
        if (ec) return err(std::string("Failed to create ") + sub + ": " + ec.message());
    }
    const fs::path profile = project / "business-profile.md";
    std::error_code ec;
    (void)fs::status(profile, ec);
    // status sets the error when the file is missing, which is the usual way in here. An existing
    // profile skips the block, and the call still succeeds with the project path.
    if (ec) {
        // Exclusive: a file (or link) that appeared meanwhile is kept.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(profile.c_str(), "wbx"), &std::fclose);
        if (!out) return err("Failed to write business-profile.md: " + errno_message(errno));
        const std::string text = business_profile_template(project_name);
        if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) {
            return err("Failed to write business-profile.md: " + errno_message(errno));
        }
        // Buffered text may reach the disk only at the close, so a full disk can show up here
        // first. release() hands the file over, so the unique_ptr does not close it a second time.
        if (std::fclose(out.release()) != 0) return err("Failed to write business-profile.md: " + errno_message(errno));
    }
    return project.string();
}

Result<std::string> open_logs_folder() {
    auto data = platform::data_dir();
    if (!data) return err("Could not find home directory");
    const fs::path logs = *data / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (ec) return err("Failed to create logs directory: " + ec.message());
    (void)platform::open_path(logs);
    // The path is the answer even when the file manager could not be opened; that outcome is
    // dropped above.
    return logs.string();
}

Result<void> reveal_media_file(const std::string& path) {
    std::error_code ec;
    // The empty test must come first, since front() needs at least one character. status follows
    // links, so a link to a regular file passes while a folder is refused.
    if (path.empty() || path.front() != '/' || !fs::is_regular_file(fs::status(path, ec))) {
        return err("The local media file is missing or unavailable.");
    }
    if (auto shown = platform::show_file_in_folder(path); !shown) {
        return err("Could not select the media file: " + shown.error());
    }
    return {};
}

Result<std::string> read_log_file() {
    QV_TRY_ASSIGN(nlohmann::json data, backend::parse_api_response({"read-log-file"}));
    // A failed backend run is returned as its error by the line above; a reply that is not text
    // becomes an empty log.
    return data.is_string() ? data.get<std::string>() : std::string();
}

}  // namespace qv::terminal
