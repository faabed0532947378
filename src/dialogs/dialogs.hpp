#pragma once
// Native file dialogs for commands: each dialog runs on a thread of its own,
// is shown by the main thread and answers the waiting caller through a
// one-shot channel. None stands for a cancelled dialog or one that could not
// be shown.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_shell.hpp"

namespace qv::dialogs {

// Blocks the calling thread (never the main thread) until the dialog closes.
std::optional<std::filesystem::path> run_dialog(platform::FileDialogSpec spec);

// The settings of the page's dialogs.
platform::FileDialogSpec folder_dialog(std::optional<std::string> default_path);
platform::FileDialogSpec open_file_dialog(std::optional<std::string> title,
                                          std::optional<std::string> filter_name,
                                          std::optional<std::vector<std::string>> extensions,
                                          std::optional<std::string> default_path);
platform::FileDialogSpec source_pack_save_dialog(std::string default_filename);
// The backup commands' zip dialogs.
platform::FileDialogSpec backup_save_dialog(std::string proposed_name);
platform::FileDialogSpec backup_open_dialog();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else
// ~/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace qv::dialogs
