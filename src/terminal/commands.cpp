// The terminal and workspace-folder commands; all synchronous.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/command_value.hpp"
#include "terminal/terminal.hpp"
#include "terminal/workspace_folders.hpp"

namespace qv::terminal {

using router::Invocation;
using router::Json;
using router::Kind;

// Handlers read their arguments before they act, so one that cannot be read ends the command with
// no effect on the shell or the disk. set_dispatch names commands by their text, so a renamed
// command must be renamed there too.
void register_commands(router::CommandTable& t) {
    // The four terminal commands work on one TerminalState. Spawning while a shell runs kills that
    // shell first, so at most one is recorded.
    t.add("spawn_terminal", Kind::Sync,
          [](Invocation& inv) -> Result<Json> { return router::as_value(spawn_terminal(inv.state<TerminalState>())); });
    t.add("send_terminal_input", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(std::string input, inv.arg<std::string>("input"));
        // Success means the text was queued; a detached writer passes it to the shell afterwards.
        // Before a shell was spawned the answer is the error "No terminal process".
        return router::as_null(send_terminal_input(inv.state<TerminalState>(), input));
    });
    t.add("send_terminal_control", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(std::string control, inv.arg<std::string>("control"));
        // The input queue is looked for before the control is judged: "X" gives "No terminal
        // process" when there is none and "Unknown control: X" when there is one.
        return router::as_null(send_terminal_control(inv.state<TerminalState>(), control));
    });
    t.add("kill_terminal", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // Killing has no failure to report: with no shell recorded it only drops the input queue,
        // and the page still gets null.
        kill_terminal(inv.state<TerminalState>());
        return Json(nullptr);
    });

    // A plain string, not a Result: without a profile folder the page gets "", where the next two
    // commands answer an error.
    t.add("get_home_dir", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(get_home_dir()); });
    t.add("get_documents_dir", Kind::Sync, [](Invocation&) -> Result<Json> { return router::as_value(get_documents_dir()); });
    t.add("get_runtime_profile_dir", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_value(get_runtime_profile_dir()); });
    t.add("list_project_folders", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(std::string workspace_dir, inv.path("workspaceDir"));
        return router::as_value(list_project_folders(workspace_dir));
    });
    t.add("scaffold_project", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(std::string workspace_dir, inv.path("workspaceDir"));
        QV_TRY_ASSIGN(std::string project_name, inv.path("projectName"));
        return router::as_value(scaffold_project(workspace_dir, project_name));
    });
    t.add("open_logs_folder", Kind::Sync, [](Invocation&) -> Result<Json> { return router::as_value(open_logs_folder()); });
    t.add("reveal_media_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(std::string path, inv.path("path"));
        return router::as_null(reveal_media_file(path));
    });
    // Folders the page names may lie on a disk of any speed and the file
    // manager answers over the session bus: off the window's loop, in order with
    // the file commands.
    t.set_dispatch({"list_project_folders", "scaffold_project", "reveal_media_file"},
                   router::queues::user_files());
    t.add("read_log_file", Kind::Sync, [](Invocation&) -> Result<Json> { return router::as_value(read_log_file()); });
    // The log comes from a backend run.
    t.set_dispatch({"read_log_file"}, router::Dispatch::off_main_loop());
}

}  // namespace qv::terminal
