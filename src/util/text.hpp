#pragma once
// Small text helpers.
#include <string>
#include <string_view>

namespace qv::text {

bool is_valid_utf8(std::string_view s);
std::string_view trim(std::string_view s);
// Removes every occurrence of `what` (not empty) from `s`.
void erase_all(std::string& s, std::string_view what);

}  // namespace qv::text
