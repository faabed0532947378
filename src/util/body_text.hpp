#pragma once
// Answer bodies as text: the charset a Content-Type names, and bytes decoded
// from any charset ICU knows.
#include <string>
#include <string_view>

namespace qv::util {

// The `charset` parameter of a Content-Type value, lower case and unquoted;
// empty when there is none.
std::string charset_of(std::string_view content_type);

// `body` as UTF-8, read in `charset` (UTF-8 when it is empty or unknown);
// bytes that do not decode become U+FFFD.
std::string decode_charset(std::string_view body, const std::string& charset);

}  // namespace qv::util
