/*
 * Compares JSON trees by recursion: a pair is settled as integers if either side is one, then by
 * kind, then by content, with arrays and objects calling back in for their children. The pointer
 * overload turns an absent side into null, and the object comparison relies on it for missing
 * members. The lookup helpers return no copies, so what they find lives only as long as the value
 * searched.
 */
#include "util/json_equal.hpp"

#include <nlohmann/json.hpp>

namespace qv::json {
namespace {

bool is_integer(const Json& v) {
    return v.is_number_integer();
}  // signed or unsigned

// Both sides must already be integers. In a mixed pair a negative number has to be ruled out
// before the cast, or -1 would match 18446744073709551615.
bool integers_equal(const Json& a, const Json& b) {
    const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
    if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One unsigned, one signed: equal only when the signed one is not negative.
    const Json& s = au ? b : a;
    const Json& u = au ? a : b;
    const auto si = s.get<std::int64_t>();
    return si >= 0 && static_cast<std::uint64_t>(si) == u.get<std::uint64_t>();
}

// The first pass covers a's members and the second those only b has, so {"a":null} equals {}
// whichever side it stands on.
bool objects_equal(const Json& a, const Json& b) {
    const auto& ao = a.get_ref<const Json::object_t&>();
    const auto& bo = b.get_ref<const Json::object_t&>();
    for (const auto& [k, v] : ao) {
        auto it = bo.find(k);
        if (!json_equal(&v, it == bo.end() ? nullptr : &it->second)) return false;
    }
    // Members only b has must be null.
    for (const auto& [k, v] : bo)
        if (!ao.contains(k) && !v.is_null()) return false;
    return true;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
    // Integers come before the type check because a signed 1 and an unsigned 1 differ in type. An
    // integer against a float ends here as unequal.
    if (is_integer(a) || is_integer(b))
        return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case Json::value_t::number_float:
            return a.get<double>() == b.get<double>();  // NaN != NaN
        case Json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            const auto& aa = a.get_ref<const Json::array_t&>();
            const auto& ba = b.get_ref<const Json::array_t&>();
            if (aa.size() != ba.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i)
                if (!json_equal(aa[i], ba[i])) return false;
            return true;
        }
        case Json::value_t::object:
            return objects_equal(a, b);
        default:
            return a == b;
    }
}

bool json_equal(const Json* a, const Json* b) {
    static const Json kNull;
    return json_equal(a ? *a : kNull, b ? *b : kNull);
}

const Json* member(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& v, const char* key) {
    static const Json null;
    const Json* m = member(v, key);
    return m ? *m : null;
}

bool string_is(const Json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace qv::json
