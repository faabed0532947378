/*
 * Builds a site by rendering a template's files with the request's tokens. The manifest names the
 * pages and assets; each is read, rendered and handed to a SiteStage aimed at the output folder,
 * and commit comes last. A CreatedFolders guard runs alongside and removes the folders it recorded
 * unless the build reaches its end. The two catalogue calls share the JSON reading but write
 * nothing.
 */
#include "website/build.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "util/json_reader.hpp"
#include "website/engine.hpp"
#include "website/relay.hpp"
#include "website/stage.hpp"
#include "website/templates.hpp"

namespace qv::website {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives an absent file the same wording as a failed system call, so callers handle one kind of
// error text.
std::string missing_text() {
    return system_text(std::make_error_code(std::errc::no_such_file_or_directory));
}

// A whole UTF-8 text file, or the system's text (a missing file included).
Result<std::string> read_utf8(const fs::path& path) {
    // Two layers of failure: the macro passes on a read error, while an empty optional means that
    // the file is not there.
    QV_TRY_ASSIGN(auto text, read_site_text(path));
    if (!text) return err(missing_text());
    return std::move(*text);
}

// The label only shapes the message, as in "parse manifest: ...", and keeps the full path out of
// the prefix.
Result<Json> read_json(const fs::path& path, const std::string& label) {
    auto text = read_utf8(path);
    if (!text) return err("read " + label + ": " + text.error());
    auto value = json::parse_json(*text);
    if (!value) return err("parse " + label + ": " + value.error());
    return std::move(*value);
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Creates `dir` with its missing parents and remembers which it made, so a
// failed build can take them away again.
class CreatedFolders {
  public:
    Result<void> create(const fs::path& dir) {
        std::vector<fs::path> missing;
        // Walks upwards until something exists. For /a/b/c with only /a present, the list becomes
        // /a/b/c, /a/b.
        for (fs::path p = dir; !p.empty() && !present(p); p = p.parent_path()) {
            missing.push_back(p);
            // A root is its own parent, so without this a missing root would loop forever.
            if (p == p.parent_path()) break;
        }
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return err("mkdir output: " + system_text(ec));
        created_ = std::move(missing);  // deepest first
        return ok();
    }
    void keep() { created_.clear(); }
    // Runs on every exit from the build. Children stand before their parents in the list, so a
    // parent can be empty by its turn; a folder that holds anything else stays, and the error is
    // ignored.
    ~CreatedFolders() {
        std::error_code ec;
        for (const auto& p : created_) fs::remove(p, ec);  // only when still empty
    }

  private:
    std::vector<fs::path> created_;
};

// Keeps digits and plus signs: "+1 (555) 010-0199" becomes "+15550100199".
std::string phone_digits(std::string_view phone) {
    std::string out;
    for (char c : phone)
        if ((c >= '0' && c <= '9') || c == '+') out.push_back(c);
    return out;
}

TokenMap build_tokens(const records::WebsiteBuildRequest& req) {
    // Works on a copy, and the request wins: a token that is present, even with an empty value, is
    // not replaced by a derived one.
    TokenMap tokens = req.tokens;
    if (!tokens.count("YEAR")) {
        auto now = platform::local_date_time(std::chrono::system_clock::now());
        tokens["YEAR"] = std::to_string(now.year);
    }
    // Without a PHONE token this stays unset, and the placeholder takes its fallback text or
    // nothing.
    if (!tokens.count("PHONE_DIGITS")) {
        if (auto it = tokens.find("PHONE"); it != tokens.end())
            tokens["PHONE_DIGITS"] = phone_digits(it->second);
    }
    return tokens;
}

}  // namespace

Result<Json> list_website_templates() {
    QV_TRY_ASSIGN(auto dir, find_website_templates_dir());
    return read_json(dir / "TEMPLATES_MANIFEST.json", "TEMPLATES_MANIFEST.json");
}

Result<Json> get_website_template_manifest(const std::string& template_id) {
    QV_TRY_ASSIGN(auto dir, resolve_template_dir(template_id));
    return read_json(dir / "manifest.json", "manifest");
}

Result<records::WebsiteBuildResult> website_build(const records::WebsiteBuildRequest& req) {
    if (req.output_dir.empty()) return err("Output folder is required");
    // The template and its manifest are read before any folder is made, so an unknown template
    // leaves the disk untouched.
    QV_TRY_ASSIGN(auto template_dir, resolve_template_dir(req.template_id));
    QV_TRY_ASSIGN(auto manifest, read_json(template_dir / "manifest.json", "manifest"));

    const fs::path out = req.output_dir;
    // Declared before the stage and therefore destroyed after it, so anything the stage clears
    // away on its own exit is gone before the folders are tried.
    CreatedFolders created;
    QV_TRY(created.create(out));
    SiteStage stage;
    QV_TRY(stage.open(out));

    const TokenMap tokens = build_tokens(req);
    records::WebsiteBuildResult result;
    result.output_dir = req.output_dir;

    // A manifest without a page list is no error; the build goes on with the remaining steps.
    if (manifest.is_object() && manifest.contains("pages") && manifest["pages"].is_array()) {
        for (const auto& page : manifest["pages"]) {
            if (!page.is_object() || !page.contains("file") || !page["file"].is_string()) continue;
            const std::string name = page["file"].get<std::string>();
            if (name.empty()) continue;
            // A page named in the manifest has to be readable, or the build ends here. Assets are
            // treated more loosely: a missing one is skipped.
            auto text = read_utf8(template_dir / name);
            if (!text) return err("read " + name + ": " + text.error());
            QV_TRY(stage.put_file(out / name,
                                  render_website_template(*text, tokens, template_dir, escaping_for(name)),
                                  "write " + name + ": "));
            result.files_written.push_back(name);
        }
    }

    if (manifest.is_object() && manifest.contains("assets") && manifest["assets"].is_array()) {
        for (const auto& asset : manifest["assets"]) {
            if (!asset.is_string()) continue;
            const std::string name = asset.get<std::string>();
            if (!present(template_dir / name)) continue;
            // An asset that cannot be read as UTF-8 comes out empty.
            const std::string text = read_utf8(template_dir / name).value_or(std::string());
            QV_TRY(stage.put_file(out / name,
                                  render_website_template(text, tokens, template_dir, escaping_for(name)),
                                  "write " + name + ": "));
            result.files_written.push_back(name);
        }
    }

    if (present(template_dir / "favicon.ico")) {
        // The favicon is a courtesy: a failure to copy it fails nothing.
        if (auto bytes = read_site_bytes(template_dir / "favicon.ico"))
            (void)stage.put_file(out / "favicon.ico", *bytes, "copy favicon.ico: ");
    }

    if (present(template_dir / "booking-widget.js")) {
        // Copied unrendered: the widget's own braces are not placeholders.
        const std::string text = read_utf8(template_dir / "booking-widget.js").value_or(std::string());
        QV_TRY(stage.put_file(out / "booking-widget.js", text, "write booking-widget.js: "));
        result.files_written.push_back("booking-widget.js");
    }

    // Compared exactly, unlike a template section's condition: "true" or " 1" does not turn the
    // relay on.
    if (auto it = tokens.find("RELAY_ENABLED"); it != tokens.end() && it->second == "1") {
        QV_TRY_ASSIGN(auto relay, write_relay_deploy_config(out, tokens, stage));
        if (relay)
            result.files_written.insert(result.files_written.end(), relay->begin(), relay->end());
    }

    // Commit comes before keep, so when it fails the guard still knows its folders and removes
    // those left empty.
    QV_TRY(stage.commit());
    created.keep();
    return result;
}

}  // namespace qv::website
