#pragma once
// URL parsing after the WHATWG URL Standard: the special schemes (http,
// https, ws, wss, ftp, file) fully, other schemes only as far as their scheme
// name. The reason texts are the standard's validation errors.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::url {

struct Url {
    std::string scheme;  // lower case
    std::string username, password, host;
    std::optional<std::uint16_t> port;  // none for the scheme's default
    std::string path, query, fragment;  // query and fragment without ? and #
    bool has_query = false, has_fragment = false;
    bool special = false;
    std::string href;  // the serialised URL
};

// An absolute URL, no base.
Result<Url> parse(std::string_view input);

}  // namespace qv::url
