#pragma once
// JSON value equality for comparing what a peer answered with what was sent
// or saved: the same kind and the same value. Strings compare byte for byte;
// an integer never equals a floating-point number (1 and 1.0 differ) and a
// NaN equals nothing; arrays compare element by element; objects member by
// member, a missing member counting as null.
#include <string_view>

#include "util/json_value.hpp"

namespace qv::json {

bool json_equal(const Json& a, const Json& b);
// Either side may be absent (a missing member): absent equals null.
bool json_equal(const Json* a, const Json* b);

// The member `key` of an object, none when `v` is no object or lacks it.
const Json* member(const Json& v, const char* key);
// The same, or null when it is none.
const Json& member_or_null(const Json& v, const char* key);
// The value is a string equal to `text` byte for byte.
bool string_is(const Json* v, std::string_view text);

}  // namespace qv::json
