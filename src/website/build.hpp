#pragma once
// The website studio's commands: the template catalogue, one template's
// manifest, and the build of a site from a template and the page's texts.
#include <nlohmann/json.hpp>

#include "records/website_records.hpp"
#include "util/result.hpp"

namespace qv::website {

// The parsed TEMPLATES_MANIFEST.json, whatever its type.
Result<nlohmann::json> list_website_templates();
// The parsed manifest.json of one template.
Result<nlohmann::json> get_website_template_manifest(const std::string& template_id);

// Renders the template into `output_dir`. The site lands whole: a failure
// leaves the output folder and its parent as they were.
Result<records::WebsiteBuildResult> website_build(const records::WebsiteBuildRequest& req);

}  // namespace qv::website
