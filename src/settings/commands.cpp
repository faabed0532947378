// The settings module's page commands.
#include <nlohmann/json.hpp>

#include "app/command.hpp"
#include "app/command_queues.hpp"
#include "app/command_value.hpp"
#include "app/resources.hpp"
#include "settings/config_commands.hpp"
#include "settings/credentials.hpp"
#include "settings/personality.hpp"
#include "settings/pin.hpp"
#include "settings/provider_keys.hpp"

namespace qv::settings {

using router::Invocation;
using router::Json;
using router::Kind;

// Declared here because no settings header included above is its home; the definition has to keep
// this namespace and signature, or the program does not link.
void register_skill_cred_commands(router::CommandTable& t);

// Adds the skill credential commands first, then the configuration, provider key, PIN and
// personality commands. The handlers hold no state: each reads its arguments by name, returns
// early when one cannot be read, and turns the result of a settings function into an answer for
// the page.
void register_commands(router::CommandTable& t) {
    register_skill_cred_commands(t);
    // Answers with the text `write_config_json` produces instead of a generic JSON value, so that
    // writer alone decides how the record looks to the page.
    t.add("get_config", Kind::Sync, [](Invocation&) -> Result<router::Answer> {
        QV_TRY_ASSIGN(config::Config record, load_config_record());
        return router::Answer::text(config::write_config_json(record));
    });
    t.add("save_config", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto value, inv.arg<Json>("config"));
        // The argument is checked twice: `arg` fails when it cannot be read at all, and this step
        // when the value does not make a config record. The second failure is worded as a
        // rejection of `config`, so the page learns which argument was wrong.
        auto record = config::config_from_json_value(value);
        if (!record) return err(inv.rejection("config", record.error()));
        return router::as_value(save_config(std::move(record).value()));
    });
    t.add("get_image_provider_settings", Kind::Sync,
          [](Invocation&) { return get_image_provider_settings(); });

    t.add("get_provider_key", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        return Json(read_provider_key(provider));
    });
    // `as_null` serves operations that have no value to give back: success answers null, and a
    // failure is passed on as an error.
    t.add("delete_provider_key", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto provider, inv.arg<std::string>("provider"));
        return router::as_null(delete_provider_key(provider));
    });
    // These reach the credential store: off the window's loop, in call order.
    t.set_dispatch({"get_config", "save_config", "get_image_provider_settings", "get_provider_key",
                    "delete_provider_key"},
                   router::queues::credentials());

    // The commands from here on are not named in the list above and so are not put on the
    // credentials queue. That list goes by name: a new command that reaches the credential store
    // has to be added to it, and a renamed one changed in both places.
    t.add("set_pin", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto pin, inv.arg<std::string>("pin"));
        return router::as_null(set_pin(pin));
    });
    t.add("has_pin", Kind::Sync, [](Invocation&) -> Result<Json> { return Json(has_pin()); });
    t.add("clear_pin", Kind::Sync, [](Invocation&) { return router::as_null(clear_pin()); });
    // Unlike setting or clearing the PIN, this answers with the value `verify_pin` returns, so it
    // goes through `as_value`.
    t.add("verify_pin", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto pin, inv.arg<std::string>("pin"));
        return router::as_value(verify_pin(pin));
    });

    t.add("save_personality", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return router::as_value(save_personality(content));
    });
    t.add("save_user_profile", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto content, inv.arg<std::string>("content"));
        return router::as_value(save_user_profile(content));
    });
    t.add("load_personality", Kind::Sync, [](Invocation&) { return router::as_value(load_personality()); });
    t.add("get_user_profile", Kind::Sync, [](Invocation&) { return router::as_value(get_user_profile()); });
    t.add("read_preset_personality", Kind::Sync, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto name, inv.arg<std::string>("name"));
        // The resource folder is looked up when the command runs, not when it is registered, and
        // passed in, so the settings function need not find it itself.
        return router::as_value(read_preset_personality(name, app::resource_dir()));
    });
    t.add("open_presets_folder", Kind::Sync,
          [](Invocation&) { return router::as_value(open_presets_folder(app::resource_dir())); });
}

}  // namespace qv::settings
