/*
 * Turns a parsed render request into a staged HTML page on disk and, at the other end, a finished
 * job into JSON. A request first passes the field checks, then its folder is created and resolved
 * to a canonical path. The page text is built from the HTML and the optional base address and
 * written into that folder under a checked name. No state is shared between calls, and failures
 * come back as error text in the Result.
 */
#include "zara_rezizi_native_renderer/render_input.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/folder_files.hpp"
#include "util/json_utf8.hpp"
#include "util/unicode.hpp"

namespace qv::zara_rezizi_native_renderer {
namespace fs = std::filesystem;

const json::Record<RenderInput>& RenderInput::json_record() {
    // Built on the first call and reused afterwards; the language makes that first construction
    // safe when several threads arrive together.
    static const json::Record<RenderInput> r("RenderInput", {
        json::field<&RenderInput::baseHref>("baseHref"),
        json::field<&RenderInput::deck>("deck"),
        json::field<&RenderInput::editable>("editable"),
        json::field<&RenderInput::height>("height"),
        json::field<&RenderInput::html>("html"),
        json::field<&RenderInput::index>("index"),
        json::field<&RenderInput::outputDir>("outputDir"),
        json::field<&RenderInput::pageImageFormat>("pageImageFormat"),
        json::field<&RenderInput::stitch>("stitch"),
        json::field<&RenderInput::width>("width"),
    });
    return r;
}

namespace {

// An absent side takes the fallback as it is, while a given one is forced into low to kMaxSide.
// For a width with low 320, 0 becomes 320, 1000 stays and 10000 becomes 8192.
std::uint32_t clamp_side(std::optional<std::uint32_t> v, std::uint32_t fallback, std::uint32_t low) {
    if (!v) return fallback;
    return std::clamp(*v, low, kMaxSide);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first `<head>`, ASCII letters compared without case.
std::size_t find_head_tag(std::string_view html) {
    static constexpr std::string_view kTag = "<head>";
    if (html.size() < kTag.size()) return std::string_view::npos;
    // Adding to i rather than subtracting from the size keeps this unsigned bound from wrapping.
    for (std::size_t i = 0; i + kTag.size() <= html.size(); ++i) {
        // All six characters must match, so "<HEAD>" is found, while "<header>" and "<head
        // lang=...>" stop at k = 5, where the closing bracket is expected.
        std::size_t k = 0;
        while (k < kTag.size() && ascii_lower(html[i + k]) == kTag[k]) ++k;
        if (k == kTag.size()) return i;
    }
    return std::string_view::npos;
}

// Keeps the value from ending its double-quoted attribute early. One pass over the input means the
// ampersands added here are not escaped again: a"b&c becomes a&quot;b&amp;c.
std::string escape_attribute(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

// The first failed check decides the message, and nothing on disk has been touched by then. An
// out-of-range size is no error; it is clamped.
Result<PageSize> validate_render_input(const RenderInput& input) {
    if (unicode::trim_white_space(input.html).empty())
        return err("render-slides requires non-empty html");
    if (input.outputDir.empty() || input.outputDir.front() != '/')
        return err("render-slides requires an absolute outputDir");
    if (input.editable.value_or(false))
        return err("Editable PPTX is not supported by the native renderer; use screenshot PPTX.");
    // The comparison is exact, so "PNG" is refused. An absent format passes, and
    // RenderJob::extension later treats it as png.
    if (input.pageImageFormat && *input.pageImageFormat != "png" && *input.pageImageFormat != "jpeg")
        return err("pageImageFormat must be png or jpeg");
    return PageSize{clamp_side(input.width, kDefaultWidth, kMinWidth),
                    clamp_side(input.height, kDefaultHeight, kMinHeight)};
}

Result<fs::path> prepare_output_dir(std::string_view output_dir) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated jobs can share one output folder.
    fs::create_directories(fs::path(output_dir), ec);
    if (ec) return err("Could not create outputDir: " + ec.message());
    auto canonical = platform::opened_dir_path(fs::path(output_dir));
    if (!canonical) return err("Could not resolve outputDir: " + canonical.error());
    return std::move(canonical).value();
}

Result<fs::path> ensure_inside_output_dir(const fs::path& folder, std::string_view file_name) {
    auto canonical = platform::opened_dir_path(folder);
    if (!canonical) return err("Could not resolve outputDir: " + canonical.error());
    // The same names stay refused as where the backslash separates too.
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('\\') != std::string_view::npos)
        return err(std::string(kEscapedOutputDir));
    // Joining alone does not confine the name: an absolute right-hand side replaces the folder
    // altogether, so "/etc/x" would give /etc/x. The parent comparison below catches this, and
    // also "a/b", whose parent is the subfolder a.
    fs::path joined = *canonical / fs::path(file_name);
    if (!joined.has_parent_path() || joined.parent_path() != *canonical ||
        joined.filename() == "." || joined.filename() == "..")
        return err(std::string(kEscapedOutputDir));
    return joined;
}

std::string build_render_page(std::string_view html, const std::optional<std::string>& base_href) {
    // White space is trimmed only for this test; a value that passes is inserted untrimmed.
    if (!base_href || unicode::trim_white_space(*base_href).empty()) return std::string(html);
    const std::string base = "<base href=\"" + escape_attribute(*base_href) + "\">";
    const std::size_t at = find_head_tag(html);
    std::string out;
    out.reserve(html.size() + base.size());
    if (at == std::string_view::npos) {
        out += base;
        out += html;
        return out;
    }
    // Skips the six characters of "<head>". In "<html><head><title>" the tag is at 6, so the base
    // element goes in at 12, ahead of the elements whose relative addresses it must govern.
    const std::size_t after = at + 6;
    out.append(html.substr(0, after));
    out += base;
    out.append(html.substr(after));
    return out;
}

bool same_file_url(std::string_view loaded_url, std::string_view staged_url) {
    if (loaded_url.size() < 5 || loaded_url.substr(0, 5) != "file:") return false;
    return without_trailing_slashes(loaded_url) == without_trailing_slashes(staged_url);
}

std::string staged_page_name(std::string_view request_id) {
    return ".native-render-" + std::string(request_id) + ".html";
}

Result<StagedPage> stage_render_page(const fs::path& canonical_dir, std::string_view request_id,
                                     const RenderInput& input) {
    // The request id is part of the name, so an id such as "a/b" is refused here before anything
    // is written.
    QV_TRY_ASSIGN(fs::path path, ensure_inside_output_dir(canonical_dir, staged_page_name(request_id)));
    const std::string page = build_render_page(input.html, input.baseHref);
    if (auto w = platform::write_file_in_dir_no_follow(path.parent_path(), path.filename().string(), page);
        !w)
        return err("Could not stage native render HTML: " + w.error());
    auto url = platform::file_url_of(path);
    if (!url) {
        // The page is already on disk at this point and the caller gets no path to delete, so it
        // has to be removed here.
        remove_staged_page(path);
        return err("Could not create native render file URL");
    }
    return StagedPage{std::move(path), std::move(*url)};
}

void remove_staged_page(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, and a file that is already
    // gone does not count as one.
    fs::remove(path, ec);
}

Result<nlohmann::json> render_result_json(const RenderResult& result) {
    // Starts as an explicit array so that a job without files yields [] and not null.
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : result.slideFiles) {
        std::string text = f.string();
        // nlohmann::json by default throws when it serializes invalid UTF-8, and Linux file names
        // may hold any bytes. One such path fails the whole result.
        if (!json::is_valid_utf8(text)) return err("slide file path is not UTF-8 text");
        files.push_back(std::move(text));
    }
    return nlohmann::json{{"height", result.height},
                          {"mode", result.mode},
                          {"ok", true},
                          {"slideFiles", std::move(files)},
                          {"width", result.width}};
}

}  // namespace qv::zara_rezizi_native_renderer
