// The backup commands of the page.
#include "app/command.hpp"
#include "backup/backup.hpp"
#include "backup/dev_snapshot.hpp"

namespace qv::backup {

using router::Invocation;
using router::Json;
using router::Kind;

// The record sits in a function-local static, so the first call builds it and later calls return
// the same object. The strings are the keys of the JSON answer: changing one changes what the page
// receives, while a member can be renamed without touching them.
const json::Record<BackupResult>& BackupResult::json_record() {
    using R = BackupResult;
    static const json::Record<R> r("BackupResult", {
                                                       json::field<&R::path>("path"),
                                                       json::field<&R::size_bytes>("size_bytes"),
                                                       json::field<&R::file_count>("file_count"),
                                                   });
    return r;
}

const json::Record<RestoreResult>& RestoreResult::json_record() {
    using R = RestoreResult;
    static const json::Record<R> r("RestoreResult",
                                   {
                                       json::field<&R::restored_from>("restored_from"),
                                       json::field<&R::file_count>("file_count"),
                                       json::field<&R::backup_of_existing>("backup_of_existing"),
                                   });
    return r;
}

// None of these handlers reads its Invocation, so the commands take no arguments.
void register_commands(router::CommandTable& t) {
    t.add("backup_create", Kind::Async,
          [](Invocation&) { return router::record_result(backup_create()); });
    t.add("backup_restore", Kind::Async,
          [](Invocation&) { return router::record_result(backup_restore()); });
    t.add("dev_backup_config", Kind::Sync, [](Invocation&) { return router::as_null(dev_backup_config()); });
    t.add("dev_backup_info", Kind::Sync, [](Invocation&) { return dev_backup_info(); });
    // Outside developer mode this answers false, whereas the two commands above answer an error.
    // The function returns a plain bool, so the lambda spells out Result<Json>, which would
    // otherwise be deduced as Json.
    t.add("dev_has_backup", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(dev_has_backup()); });
}

}  // namespace qv::backup
