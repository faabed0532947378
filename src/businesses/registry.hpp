#pragma once
// The user's businesses: the list `businesses.json` in the data directory,
// one folder per business under `businesses/`, and the active business
// (`activeBusinessId` of `config.json`). The list is kept as arbitrary JSON
// values, so elements and keys this code does not know survive a rewrite.
//
// Every read-modify-write of the list holds its process-wide lock and
// replaces the file whole, so a crash leaves the old or the new list.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::businesses {

inline constexpr const char* kNoHome = "Could not find home directory";

// The data folder, or kNoHome.
Result<std::filesystem::path> business_data_dir();
inline constexpr const char* kInvalidId = "Invalid business id";

// ~/.dravik/businesses.json and ~/.dravik/businesses.
Result<std::filesystem::path> businesses_file();
Result<std::filesystem::path> businesses_root();

// The folder of a business, created when missing. A given non-empty id is
// used as is; otherwise the stored active business, else "default". Ids
// outside the business id rule never reach the file system.
Result<std::filesystem::path> resolve_business_dir(const std::optional<std::string>& id);

// The page commands; each answers the text the page receives.
Result<std::string> list_businesses();
Result<std::string> create_business(const std::string& name);
Result<std::string> rename_business(const std::string& id, const std::string& name);
Result<std::string> set_active_business(const std::string& id);

// The pretty text of a list holding only the default record, made now.
std::string default_list_text();

// The wall clock of this module; a test may stop it at one instant.
std::chrono::system_clock::time_point now();
void set_clock_for_tests(std::optional<std::chrono::system_clock::time_point> at);

}  // namespace qv::businesses
