#pragma once
// Small pieces other modules share.
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::backend {

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);

// Removes the folder and everything below it as far as it can, reporting
// nothing. Links are removed, never followed.
void remove_dir_tree(const std::filesystem::path& dir);

// The name of the data folder in the user's home folder.
std::string default_data_dir_name();

}  // namespace qv::backend
