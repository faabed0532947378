#pragma once
// Where the website templates live: the `website-templates` folder of the
// resource folder, else of a development checkout, and one template's folder
// inside it. Every call probes the file system again.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace qv::website {

inline constexpr const char* kTemplatesNotFound =
    "website-templates folder not found (searched resource dir and dev paths)";

// The first candidate at which something exists, as built (not made absolute).
Result<std::filesystem::path> find_website_templates_dir();

// The template's folder: the templates folder joined with `id`. The id is
// checked before any file access.
Result<std::filesystem::path> resolve_template_dir(const std::string& id);

}  // namespace qv::website
