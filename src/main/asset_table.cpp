/*
 * Serves the page's files by path from either of two tables. The embedded one finds an entry by
 * binary search over the generated array and inflates it on each request if it is stored
 * compressed; the in-memory one scans its entries in the order they were put.
 */
#include "main/asset_table.hpp"

#include <zlib.h>

#include <algorithm>

namespace qv::assets {
namespace {

std::optional<std::string> inflate_all(std::string_view in, std::size_t size) {
    std::string out(size, '\0');
    uLongf out_len = static_cast<uLongf>(size);
    int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                          reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()));
    // uncompress also returns Z_OK for a stream shorter than the recorded size, so the length is
    // checked too. Callers see a failed entry as none, just like an unknown path.
    if (rc != Z_OK || out_len != size) return std::nullopt;
    return out;
}

class EmbeddedTable : public AssetTable {
public:
    std::optional<std::string> get(std::string_view path) const override {
        const EmbeddedAsset* a = find(path);
        if (!a) return std::nullopt;
        if (!a->compressed) return std::string(a->data);
        return inflate_all(a->data, a->size);
    }
    std::optional<std::string> mime(std::string_view path) const override {
        const EmbeddedAsset* a = find(path);
        if (!a) return std::nullopt;
        return std::string(a->mime);
    }

private:
    static const EmbeddedAsset* find(std::string_view path) {
        auto all = embedded_assets();
        // The generator writes the entries sorted by path.
        auto it = std::lower_bound(all.begin(), all.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
        // lower_bound gives the first entry not below the path: asking for "/b" among "/a" and
        // "/c" lands on "/c", so equality must be tested.
        if (it == all.end() || it->path != path) return nullptr;
        return &*it;
    }
};

}  // namespace

const AssetTable& packaged_assets() {
    static const EmbeddedTable table;
    return table;
}

void MemoryAssetTable::put(std::string path, std::string bytes, std::string mime) {
    // Duplicates are kept; lookups return the first one put.
    entries_.push_back({std::move(path), std::move(bytes), std::move(mime)});
}

std::optional<std::string> MemoryAssetTable::get(std::string_view path) const {
    for (const auto& e : entries_)
        if (e.path == path) return e.bytes;
    return std::nullopt;
}

std::optional<std::string> MemoryAssetTable::mime(std::string_view path) const {
    for (const auto& e : entries_)
        if (e.path == path) return e.mime;
    return std::nullopt;
}

}  // namespace qv::assets
