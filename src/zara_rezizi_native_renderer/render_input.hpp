#pragma once
// The input of a render-slides request and the checks that run on it before
// anything renders, the output folder and the rule that keeps every written
// file inside it, the staged page the renderer window loads, and the result
// record of a finished job.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json_record.hpp"
#include "util/result.hpp"

namespace qv::zara_rezizi_native_renderer {

// Read by the strict reader: an object, or an array of the ten values in
// this order; null counts as absent.
struct RenderInput {
    std::optional<std::string> baseHref;
    std::optional<bool> deck;
    std::optional<bool> editable;
    std::optional<std::uint32_t> height;
    std::string html;
    std::optional<std::uint64_t> index;
    std::string outputDir;
    std::optional<std::string> pageImageFormat;
    std::optional<bool> stitch;
    std::optional<std::uint32_t> width;

    static const json::Record<RenderInput>& json_record();
};

struct PageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PageSize&) const = default;
};

struct RenderResult {
    std::string mode;  // "deck" or "page"
    std::vector<std::filesystem::path> slideFiles;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t kDefaultWidth = 1920;
inline constexpr std::uint32_t kDefaultHeight = 1080;
inline constexpr std::uint32_t kMinWidth = 320;
inline constexpr std::uint32_t kMinHeight = 180;
inline constexpr std::uint32_t kMaxSide = 8192;

inline constexpr std::string_view kEscapedOutputDir = "Native renderer output escaped outputDir";

// The checks in order, then the effective page size (defaults, clamps).
Result<PageSize> validate_render_input(const RenderInput& input);

// Creates the folder with its parents, then answers its canonical path as
// the opened folder reports it.
Result<std::filesystem::path> prepare_output_dir(std::string_view output_dir);

// The full path of `file_name` in the canonical form of `folder`; only a
// plain single name passes. Creates nothing.
Result<std::filesystem::path> ensure_inside_output_dir(const std::filesystem::path& folder,
                                                       std::string_view file_name);

// The page text: `html` with a base element after its first `<head>` (or in
// front of it) when `base_href` holds more than white space.
std::string build_render_page(std::string_view html, const std::optional<std::string>& base_href);

// Whether a finished navigation to `loaded_url` is the staged page.
bool same_file_url(std::string_view loaded_url, std::string_view staged_url);

// ".native-render-" + the request id as received + ".html"
std::string staged_page_name(std::string_view request_id);

struct StagedPage {
    std::filesystem::path path;
    std::string url;
};

// Writes the staged page into the canonical folder (never through a link
// under its name) and makes its file URL; nothing is left behind on failure.
Result<StagedPage> stage_render_page(const std::filesystem::path& canonical_dir,
                                     std::string_view request_id, const RenderInput& input);

// Deletes the staged page; a failure is of no concern.
void remove_staged_page(const std::filesystem::path& path);

// The result as a JSON object; fails for a path that is not UTF-8 text.
Result<nlohmann::json> render_result_json(const RenderResult& result);

}  // namespace qv::zara_rezizi_native_renderer
