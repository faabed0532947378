#include "website/templates.hpp"

#include <system_error>

#include "app/resources.hpp"

namespace qv::website {

namespace fs = std::filesystem;

namespace {

// The checkout folder that holds the native core and its resources, for runs
// started in a sibling folder or in the folder above the checkout.
constexpr const char* kNativeCoreFolder = "quorvel";
constexpr const char* kTemplatesFolder = "website-templates";

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

}  // namespace

Result<fs::path> find_website_templates_dir() {
    if (auto res = app::resource_dir()) {
        fs::path candidate = *res / kTemplatesFolder;
        if (exists_following_links(candidate)) return candidate;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) cwd.clear();
    fs::path parent = cwd.has_relative_path() ? cwd.parent_path() : fs::path();
    if (parent.empty() || parent == cwd) parent = ".";
    const fs::path candidates[] = {
        cwd / kNativeCoreFolder / "resources" / kTemplatesFolder,
        cwd / "resources" / kTemplatesFolder,
        parent / kNativeCoreFolder / "resources" / kTemplatesFolder,
    };
    for (const auto& c : candidates)
        if (exists_following_links(c)) return c;
    return err(kTemplatesNotFound);
}

Result<fs::path> resolve_template_dir(const std::string& id) {
    // A slash, a backslash, ".." or a drive or stream designator could lead
    // the joined path out of the templates folder; a NUL would cut it short.
    if (id.empty() || id.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos ||
        id.find("..") != std::string::npos)
        return err("invalid template id");
    QV_TRY_ASSIGN(auto root, find_website_templates_dir());
    fs::path candidate = root / id;
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) return err("template '" + id + "' not found");
    return candidate;
}

}  // namespace qv::website
