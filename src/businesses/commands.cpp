// The business registry, the migration into businesses and the page-state
// files of the business area. All run on the main thread and answer a text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_value.hpp"
#include "businesses/migration.hpp"
#include "businesses/page_state.hpp"
#include "businesses/registry.hpp"

namespace qv::businesses {

using router::Invocation;
using router::Json;
using router::Kind;

namespace {

// In these handlers a missing or malformed argument ends the call with its own error before the
// registry is touched. Arguments are read in order, so the first bad one decides the message.
void register_registry(router::CommandTable& t) {
    t.add("list_businesses", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_value(list_businesses()); });
    t.add("create_business", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        return router::as_value(create_business(name));
    });
    t.add("rename_business", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("businessId"));
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        // Id and name are both strings, so the compiler would not notice them being swapped.
        return router::as_value(rename_business(id, name));
    });
    t.add("set_active_business", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("businessId"));
        return router::as_value(set_active_business(id));
    });
    // The page may call this repeatedly: once the marker file exists, the answer is "Already
    // migrated" and nothing is copied.
    t.add("migrate_to_businesses", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_value(migrate_to_businesses()); });
}

// Registers a getter and a setter for each kind of page state. The getters answer an empty text
// when nothing has been saved yet, so the page need not treat a first visit as an error.
void register_page_state(router::CommandTable& t) {
    t.add("get_bb_state", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // The id is optional here and is passed on even when absent; resolve_business_dir decides
        // which folder that means.
        QV_TRY_ASSIGN(auto id, inv.opt<std::string>("businessId"));
        return router::as_value(get_bb_state(id));
    });
    t.add("save_bb_state", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        QV_TRY_ASSIGN(auto id, inv.opt<std::string>("businessId"));
        return router::as_value(save_bb_state(content, id));
    });
    // True calling state takes no business id: its file lies directly in business_data_dir().
    t.add("get_tc_state", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_value(get_tc_state()); });
    t.add("save_tc_state", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return router::as_value(save_tc_state(content));
    });
    t.add("get_site_brief", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // Passed on as the page sent it; clean_site_id reduces it to a file name, and an id with
        // nothing usable left is answered with "Invalid site ID".
        QV_TRY_ASSIGN(auto site_id, inv.arg<std::string>("siteId"));
        return router::as_value(get_site_brief(site_id));
    });
    t.add("save_site_brief", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto site_id, inv.arg<std::string>("siteId"));
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        // Both parameters are strings, so swapping them would compile and use the content as the
        // file name.
        return router::as_value(save_site_brief(site_id, content));
    });
    t.add("save_business_profile", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        QV_TRY_ASSIGN(auto id, inv.opt<std::string>("businessId"));
        // A blank targetDir counts as not given. With a real one the profile is written there, and
        // the copy in the business folder is removed if that is a different folder.
        QV_TRY_ASSIGN(auto target, inv.opt_path("targetDir"));
        return router::as_value(save_business_profile(content, id, target));
    });
    t.add("get_business_profile", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        // Both optional arguments matter even for reading: the target folder is looked at first,
        // then the folder of the business. A profile found only in the latter is moved to the
        // target, so this getter can change files.
        QV_TRY_ASSIGN(auto id, inv.opt<std::string>("businessId"));
        QV_TRY_ASSIGN(auto target, inv.opt_path("targetDir"));
        return router::as_value(get_business_profile(id, target));
    });
    t.add("save_website_info", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return router::as_value(save_website_info(content));
    });
    t.add("get_website_info", Kind::Sync,
          [](Invocation&) -> Result<Json> { return router::as_value(get_website_info()); });
}

}  // namespace

// The two helpers add separate sets of names, so their order does not matter.
void register_commands(router::CommandTable& t) {
    register_registry(t);
    register_page_state(t);
}

}  // namespace qv::businesses
