#pragma once
// The relay of a built site: the shared server scripts of `_api` copied into
// `api`, the generated `api/config.php`, the tracking-link rule of
// `.htaccess` and, for a site built into a folder named `deploy`, the
// `.gitignore` line that keeps the configuration out of the repository.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "website/engine.hpp"
#include "website/stage.hpp"

namespace qv::website {

inline constexpr std::string_view kTrackingMarker = "# Dravik tracking links";
inline constexpr std::string_view kTrackingBlock =
    "\n# Dravik tracking links\n"
    "<IfModule mod_rewrite.c>\n"
    "    RewriteEngine On\n"
    "    RewriteRule ^t/([A-Za-z0-9_-]+)/?$ api/t.php?s=$1 [L,QSA]\n"
    "</IfModule>\n";
inline constexpr std::string_view kGitignoreLine = "/deploy/api/config.php";

// Backslashes doubled first, then a backslash before every single quote.
std::string escape_php_single_quoted(std::string_view text);

// The text of `api/config.php` for these tokens.
std::string relay_config_php(const TokenMap& tokens);

// Stages the relay files into `stage` for `output_dir`. None when the
// templates folder has no `_api` folder (nothing staged); else the names
// written, relative to the output folder.
Result<std::optional<std::vector<std::string>>> write_relay_deploy_config(
    const std::filesystem::path& output_dir, const TokenMap& tokens, SiteStage& stage);

}  // namespace qv::website
