#include "util/json_decode.hpp"

#include <fmt/format.h>

namespace qv::json {

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            std::string s = fmt::format("{}", d);
            if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        case Json::value_t::string: return Json(v.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    std::string d = describe_unexpected(v);
    if (v.is_string()) d = "string " + d;
    return fmt::format("invalid type: {}, expected {}", d, expected);
}

}  // namespace qv::json
