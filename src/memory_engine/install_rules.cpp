/*
 * Decides from the name and link flag alone whether an archive entry may be unpacked, and picks
 * the error text for a failed write; neither function touches the disk.
 */
#include "memory_engine/install_rules.hpp"

#include <cerrno>

#include "memory_engine/memory_error.hpp"

namespace qv::memory_engine {

bool archive_entry_is_safe(std::string_view name, bool is_link) {
    if (is_link || name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        // "lib/..\x" splits into "lib", ".." and "x" and is refused, while "a..b" is one part and
        // passes.
        const std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string install_write_failure(const std::error_code& ec, std::string_view code,
                                  std::string_view message) {
    // The errno values are compared only in these categories, since the same number may mean
    // something else in another.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        if (ec.value() == ENOSPC || ec.value() == EDQUOT)
            return memory_error_text("install", "disk_full", msg::kDiskFull);
    }
    return memory_error_text("install", code, message);
}

}  // namespace qv::memory_engine
