#pragma once
// The user's standard folders, project folders inside a workspace folder the
// user chose, the file-manager openers and the backend's log text.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::terminal {

// The profile folder as text, empty when there is none.
std::string get_home_dir();
Result<std::string> get_documents_dir();
// The data directory as text; neither created nor checked.
Result<std::string> get_runtime_profile_dir();
// The real folders (not links) in `workspace_dir` whose names are UTF-8 and
// do not start with ".", in byte order.
Result<std::vector<std::string>> list_project_folders(const std::string& workspace_dir);
// The text of business-profile.md for a project.
std::string business_profile_template(const std::string& project_name);
// Makes the project folder with notes, docs, data and a business-profile.md
// it never overwrites; the project folder as text.
Result<std::string> scaffold_project(const std::string& workspace_dir, const std::string& project_name);
// Makes the logs folder and shows it in the file manager; its path as text.
Result<std::string> open_logs_folder();
// Shows one existing file (an absolute path) selected in the file manager.
Result<void> reveal_media_file(const std::string& path);
// The backend's log text.
Result<std::string> read_log_file();

}  // namespace qv::terminal
