#pragma once
// The website template engine: partials, sections and variables with the
// filters default and url, in three passes. Never fails; what it cannot
// resolve renders as empty text or stays as written.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qv::website {

using TokenMap = std::map<std::string, std::string>;

enum class Escaping {
    none,  // values inserted as they are (style sheets, scripts)
    html,  // values HTML-escaped unless the tag is {{{NAME}}}
};

// Partials are read from `template_dir`/_partials/NAME.html.
std::string render_website_template(std::string_view text, const TokenMap& tokens,
                                    const std::filesystem::path& template_dir,
                                    Escaping escaping = Escaping::none);

// The escaping an output file of this name gets: HTML for .html and .htm.
Escaping escaping_for(std::string_view file_name);

}  // namespace qv::website
