#pragma once
// GTK file dialogs behind Shell::show_file_dialog.
#include "platform/app_shell.hpp"

namespace qv::platform {

// Main thread, GTK running. `done` runs once on the main thread.
void show_native_file_dialog(const FileDialogSpec& spec, FileDialogDone done);

}  // namespace qv::platform
