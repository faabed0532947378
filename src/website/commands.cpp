// The website studio's template catalogue and site build. All three read
// and write files, so they run on the async runtime.
#include <string>

#include "app/command.hpp"
#include "app/command_value.hpp"
#include "records/website_records.hpp"
#include "util/json_record.hpp"
#include "website/build.hpp"

namespace qv::website {

using router::Invocation;
using router::Json;
using router::Kind;

void register_commands(router::CommandTable& t) {
    t.add("list_website_templates", Kind::Async,
          [](Invocation&) -> Result<Json> { return list_website_templates(); });
    t.add("get_website_template_manifest", Kind::Async, [](Invocation& inv) -> Result<Json> {
        QV_TRY_ASSIGN(auto id, inv.arg<std::string>("templateId"));
        return get_website_template_manifest(id);
    });
    t.add("website_build", Kind::Async, [](Invocation& inv) -> Result<router::Answer> {
        QV_TRY_ASSIGN(auto req, inv.arg<records::WebsiteBuildRequest>("req"));
        QV_TRY(router::check_path_text("output_dir", req.output_dir));
        QV_TRY_ASSIGN(auto result, website_build(req));
        return router::record_reply(result);
    });
}

}  // namespace qv::website
