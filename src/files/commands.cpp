// The page's file commands: reading, writing, listing, searching and
// rearranging files anywhere the user's account reaches, the presets folder,
// and the avatar pictures. All run on the main thread.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/command_value.hpp"
#include "app/resources.hpp"
#include "files/avatars.hpp"
#include "files/file_access.hpp"
#include "files/file_organise.hpp"
#include "files/file_search.hpp"
#include "settings/personality.hpp"
#include "util/json_record.hpp"

namespace qv::files {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// Each handler reads its arguments in turn, and the first one that fails ends the call with its
// error before any file is touched. A new command that takes a path from the page must also be
// named in the set_dispatch list below, or it keeps the table's default dispatch.
void register_file_access(router::CommandTable& t) {
    // Text only: a file over 2 MiB or one that is not valid UTF-8 is answered with an error.
    t.add("fs_read_text_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return router::as_value(read_text_file(path));
    });
    t.add("fs_write_text_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return router::as_null(write_text_file(path, content));
    });
    // Creates missing parent folders, which the text write does not do itself.
    t.add("fs_write_binary_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        QV_TRY_ASSIGN(auto bytes, inv.arg<std::vector<std::uint8_t>>("bytes"));
        return router::as_null(write_binary_file(path, bytes));
    });
    t.add("fs_read_image_data_url", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return router::as_value(read_image_data_url(path));
    });
    // A folder that does not exist is answered with an empty list, not an error.
    t.add("fs_list_dir", Kind::Sync, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return router::record_result(list_dir(path));
    });
    // Succeeds as well when the folder is already there, and refuses a name that is only white
    // space.
    t.add("fs_create_folder", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto parent, inv.path("parentPath"));
        QV_TRY_ASSIGN(auto name, inv.path("name"));
        return router::as_null(create_folder(parent, name));
    });
    // Deleting something that is already gone counts as success, so the page may repeat the call.
    t.add("fs_delete_item", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        return router::as_null(delete_item(path));
    });
    // Paths the page names may lie on a disk of any speed: off the window's
    // loop, in call order.
    t.set_dispatch({"fs_read_text_file", "fs_write_text_file", "fs_write_binary_file",
                    "fs_read_image_data_url", "fs_list_dir", "fs_create_folder", "fs_delete_item"},
                   router::queues::user_files());
    // Takes no path from the page, and is left out of the dispatch list above.
    t.add("ensure_presets_folder", Kind::Sync, [](Invocation&) -> Result<Json> {
        return router::as_value(settings::presets_dir(app::resource_dir()));
    });
}

// These commands share one queue with the file access commands, so a write followed by a move of
// the same file runs in that order. Splitting the queues would lose this.
void register_file_organisation(router::CommandTable& t) {
    // A taken name gets a number: "photo.png" lands as "photo (1).png". The page has to use the
    // answered path, not one it built itself.
    t.add("fs_copy_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto src, inv.path("srcPath"));
        QV_TRY_ASSIGN(auto dest, inv.path("destDir"));
        return router::as_value(copy_file_into(src, dest));
    });
    // Unlike the copy, a taken name is refused here and never numbered.
    t.add("fs_move_item", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto src, inv.path("srcPath"));
        QV_TRY_ASSIGN(auto dest, inv.path("destDir"));
        return router::as_value(move_item(src, dest));
    });
    // The new name is trimmed and may hold neither "/" nor "\", so a rename cannot be used as a
    // move; a name already in use is refused.
    t.add("fs_rename_item", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto path, inv.path("path"));
        QV_TRY_ASSIGN(auto name, inv.path("newName"));
        return router::as_value(rename_item(path, name));
    });
    t.add("fs_search", Kind::Sync, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto root, inv.path("root"));
        QV_TRY_ASSIGN(auto query, inv.arg<std::string>("query"));
        return router::record_reply(search(root, query));
    });
    // Paths the page names may lie on a disk of any speed: off the window's
    // loop, in call order.
    t.set_dispatch({"fs_copy_file", "fs_move_item", "fs_rename_item", "fs_search"},
                   router::queues::user_files());
}

// Neither command takes a path: the folder is fixed and the name is cleaned before use, and no
// dispatch is set for them.
void register_avatars(router::CommandTable& t) {
    t.add("list_avatar_files", Kind::Sync,
          [](Invocation&) { return router::record_result(list_avatar_files()); });
    // Answers the cleaned name, which may differ from the one sent, so the page must store the
    // answer.
    t.add("save_avatar_file", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        QV_TRY_ASSIGN(auto data, inv.arg<std::string>("data"));
        return router::as_value(save_avatar_file(name, data));
    });
}

}  // namespace

void register_commands(router::CommandTable& t) {
    register_file_access(t);
    register_file_organisation(t);
    register_avatars(t);
}

}  // namespace qv::files
