#pragma once
// The packaged asset table: the page's files, carried inside the executable
// and looked up by "/path" with a leading slash.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::assets {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html"
    std::string_view mime;
    std::string_view data;  // zlib stream when `compressed`, else the bytes
    bool compressed;
    std::size_t size;       // size as served
};

// Generated at build time from resources/page and the generated assets.
std::span<const EmbeddedAsset> embedded_assets();

class AssetTable {
public:
    virtual ~AssetTable() = default;
    // The content as served to the page, or none when the path is unknown.
    virtual std::optional<std::string> get(std::string_view path) const = 0;
    virtual std::optional<std::string> mime(std::string_view path) const = 0;
};

// The table built into this executable.
const AssetTable& packaged_assets();

// A table over given entries (tests build tables with missing or bad files).
class MemoryAssetTable : public AssetTable {
public:
    void put(std::string path, std::string bytes, std::string mime = "application/octet-stream");
    std::optional<std::string> get(std::string_view path) const override;
    std::optional<std::string> mime(std::string_view path) const override;

private:
    struct Entry {
        std::string path, bytes, mime;
    };
    std::vector<Entry> entries_;
};

}  // namespace qv::assets
