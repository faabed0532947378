/*
 * Hexadecimal text, removal of a folder tree that carries on past entries it cannot delete, and
 * the fixed name of the data folder.
 */
#include "backend/helpers.hpp"

#include <system_error>
#include <vector>

namespace qv::backend {
namespace fs = std::filesystem;

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: the byte 0x2f becomes "2f".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

void remove_dir_tree(const fs::path& dir) {
    std::error_code ec;
    // The listing is complete before anything is deleted, so the iterator never walks a folder
    // that is changing under it.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) {
        std::error_code entry_ec;
        const auto st = fs::symlink_status(entry, entry_ec);
        if (entry_ec) continue;
        if (st.type() == fs::file_type::directory)
            remove_dir_tree(entry);
        else
            fs::remove(entry, entry_ec);  // a link goes, its target stays
    }
    fs::remove(dir, ec);
}

std::string default_data_dir_name() {
    return ".dravik";
}

}  // namespace qv::backend
