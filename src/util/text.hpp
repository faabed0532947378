#pragma once
// Small text helpers.
#include <string>
#include <string_view>

namespace qv::text {

bool is_valid_utf8(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace qv::text
