// The backup commands of the page.
#include "app/command.hpp"
#include "backup/backup.hpp"
#include "backup/dev_snapshot.hpp"

namespace qv::backup {

using router::Invocation;
using router::Json;
using router::Kind;

void register_commands(router::CommandTable& t) {
    t.add("backup_create", Kind::Async, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(BackupResult r, backup_create());
        Json out = Json::object();
        out["path"] = r.path;
        out["size_bytes"] = r.size_bytes;
        out["file_count"] = r.file_count;
        return out;
    });
    t.add("backup_restore", Kind::Async, [](Invocation&) -> Result<Json> {
        QV_TRY_ASSIGN(RestoreResult r, backup_restore());
        Json out = Json::object();
        out["restored_from"] = r.restored_from;
        out["file_count"] = r.file_count;
        out["backup_of_existing"] = r.backup_of_existing ? Json(*r.backup_of_existing) : Json(nullptr);
        return out;
    });
    t.add("dev_backup_config", Kind::Sync, [](Invocation&) { return router::as_null(dev_backup_config()); });
    t.add("dev_backup_info", Kind::Sync, [](Invocation&) { return dev_backup_info(); });
    t.add("dev_has_backup", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(dev_has_backup()); });
}

}  // namespace qv::backup
