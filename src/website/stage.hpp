#pragma once
// A site build that lands whole or not at all. Every file is first written
// into a private folder beside the output folder (same file system); commit
// renames each into place, moving a replaced file aside first, and undoes
// everything when one step fails. Dropping an uncommitted stage removes it
// and leaves the output folder as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::website {

class SiteStage {
  public:
    SiteStage() = default;
    ~SiteStage();
    SiteStage(const SiteStage&) = delete;
    SiteStage& operator=(const SiteStage&) = delete;

    // Creates the private folder beside `output_dir`, which must exist.
    Result<void> open(const std::filesystem::path& output_dir);

    // Stages `data` for `target`; a later call for the same target replaces
    // the staged text. `error_prefix` starts the sentence of a failure here
    // or at commit. A private file is created with mode 0600.
    Result<void> put_file(const std::filesystem::path& target, std::string_view data,
                          const std::string& error_prefix, bool private_file = false);
    // A folder that commit creates when it is missing.
    Result<void> put_folder(const std::filesystem::path& target, const std::string& error_prefix);

    // Moves everything into place, in the order staged.
    Result<void> commit();

  private:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path staged;  // empty for a folder
        std::string error_prefix;
        // Filled by commit, for the undo.
        std::filesystem::path moved_aside;
        bool placed = false;
    };
    void undo(std::size_t placed_count);

    std::filesystem::path dir_;
    std::vector<Entry> entries_;
};

// The system's text for a file-system failure.
std::string system_text(const std::error_code& ec);

// A whole file's bytes, or the system's reason.
Result<std::string> read_site_bytes(const std::filesystem::path& path);
// A whole UTF-8 text file: none when it does not exist, else the text or the
// system's reason (a folder of that name included).
Result<std::optional<std::string>> read_site_text(const std::filesystem::path& path);

// `p` with trailing separators dropped, so its last component is a name.
std::filesystem::path without_trailing_separator(std::filesystem::path p);

}  // namespace qv::website
