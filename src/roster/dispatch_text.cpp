/*
 * Ties staging files to the life of C++ objects, so an argument handed to the backend holds good
 * only while the object that gave it exists.
 */
#include "roster/dispatch_text.hpp"

#include <system_error>

#include "backend/staging.hpp"
#include "util/json_utf8.hpp"

namespace qv::roster {
namespace fs = std::filesystem;

Result<std::unique_ptr<StashFile>> StashFile::write(std::string_view text, std::string_view label) {
    QV_TRY_ASSIGN(fs::path file, backend::write_dispatch_file(text, label));
    // The constructor is private, which rules out `std::make_unique`.
    return std::unique_ptr<StashFile>(new StashFile(std::move(file)));
}

StashFile::~StashFile() {
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not let out.
    std::error_code ec;
    fs::remove(path_, ec);
}

std::string StashFile::argument() const {
    return std::string(backend::kStagedPrefix) + json::to_valid_utf8(path_.string());
}

DispatchText::DispatchText(std::string_view text, std::string_view label)
    : staged_(backend::stage_long_dispatch_text(text, label)) {}

DispatchText::~DispatchText() {
    backend::remove_staging_file(staged_);
}

}  // namespace qv::roster
