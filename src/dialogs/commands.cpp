// The page's file dialog commands. Each answers the chosen path as a string,
// or null when the user cancels.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "dialogs/dialogs.hpp"
#include "util/json_utf8.hpp"

namespace qv::dialogs {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// A path on Linux is a string of bytes and need not be UTF-8, whereas JSON text must be, hence the
// conversion before the path goes to the page.
Json answer(std::optional<std::filesystem::path> path) {
    if (!path) return nullptr;
    return json::to_valid_utf8(path->string());
}

}  // namespace

// The handlers block in run_dialog until the user is done, and the main thread has to stay free to
// show the dialog, so they are registered as Async. Arguments are read first: a bad one returns
// its error and no dialog opens. A null answer also covers a dialog that couldn't be started.
void register_commands(router::CommandTable& t) {
    t.add("pick_folder_dialog", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto default_path, inv.opt_path("defaultPath"));
        return answer(run_dialog(folder_dialog(std::move(default_path))));
    });
    t.add("pick_file_dialog", Kind::Async, [](Invocation& inv) -> Result<Json> {
        // Each argument here is optional; open_file_dialog decides what a missing one means.
        QV_TRY_ASSIGN(auto title, inv.opt<std::string>("title"));
        QV_TRY_ASSIGN(auto filter_name, inv.opt<std::string>("filterName"));
        QV_TRY_ASSIGN(auto extensions, inv.opt<std::vector<std::string>>("extensions"));
        QV_TRY_ASSIGN(auto default_path, inv.opt_path("defaultPath"));
        return answer(run_dialog(open_file_dialog(std::move(title), std::move(filter_name),
                                                  std::move(extensions), std::move(default_path))));
    });
    t.add("pick_source_pack_save_path", Kind::Async, [](Invocation& inv) -> Result<Json> {
        // The proposed file name is required, unlike the arguments of the other two commands.
        QV_TRY_ASSIGN(auto name, inv.path("defaultFilename"));
        return answer(run_dialog(source_pack_save_dialog(std::move(name))));
    });
}

}  // namespace qv::dialogs
