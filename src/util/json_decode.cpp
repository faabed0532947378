/*
 * Holds the parts of JSON decoding that do not depend on a target type: naming an unexpected
 * value, taking a number out of a generic value, and reading enum names. The variant functions
 * exist twice, over a TextReader and over a parsed Json; both accept the same two forms and look
 * names up through variant_index, so a change to one form must be made in both.
 */
#include "util/json_decode.hpp"

namespace qv::json {

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return found::null();
        case Json::value_t::boolean:
            return found::boolean(v.get<bool>());
        case Json::value_t::number_unsigned:
            return found::unsigned_integer(v.get<std::uint64_t>());
        case Json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // Worded by sign and not by storage, so a 5 held as a signed integer is described like
            // an unsigned 5.
            return i < 0 ? found::signed_integer(i)
                         : found::unsigned_integer(static_cast<std::uint64_t>(i));
        }
        case Json::value_t::number_float:
            return found::floating(v.get<double>());
        case Json::value_t::string:
            return found::string(v.get_ref<const std::string&>());
        case Json::value_t::array:
        // Binary data has no JSON form of its own and is described like an array.
        case Json::value_t::binary:
            return found::sequence();
        case Json::value_t::object:
            return found::map();
        default:
            return found::null();
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return invalid_type_message(describe_unexpected(v), expected);
}

bool number_of(const Json& v, Number& out) {
    switch (v.type()) {
        case Json::value_t::number_unsigned:
            out.kind = Number::Kind::Unsigned;
            out.u = v.get<std::uint64_t>();
            return true;
        case Json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // A Json built from a C++ int holds 5 as a signed integer. Turning it into Unsigned
            // here leaves Signed for negative values, which integer_from_number relies on.
            if (i >= 0) {
                out.kind = Number::Kind::Unsigned;
                out.u = static_cast<std::uint64_t>(i);
            } else {
                out.kind = Number::Kind::Signed;
                out.i = i;
            }
            return true;
        }
        case Json::value_t::number_float:
            out.kind = Number::Kind::Float;
            out.f = v.get<double>();
            return true;
        default:
            return false;
    }
}

namespace {

std::size_t variant_index(std::string_view name, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == name) return i;
    // One past the last index means not found; callers compare with count before using the result.
    return count;
}

}  // namespace

// Accepts "a" or {"a": null} and stores the position of the name in names. When the name is
// unknown, index holds count and the call fails.
bool read_variant(TextReader& r, const std::string_view* names, std::size_t count,
                  std::size_t& index) {
    std::string name;
    int c = r.peek_ws();
    if (c == '"') {
        r.eat();
        if (!r.parse_string_body(name)) return false;
        index = variant_index(name, names, count);
        if (index == count) return r.fail_here(unknown_variant_message(name, names, count));
        return true;
    }
    if (c == '{') {
        // {"name": null}, the map form of a unit variant.
        if (!r.enter()) return false;
        r.eat();
        c = r.peek_ws();
        if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
        if (c != '"') return r.fail_invalid_type("variant identifier");
        r.eat();
        if (!r.parse_string_body(name)) return false;
        index = variant_index(name, names, count);
        if (index == count) return r.fail_here(unknown_variant_message(name, names, count));
        if (!r.colon()) return false;
        c = r.peek_ws();
        if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
        if (c != 'n') return r.fail_invalid_type("unit");
        r.eat();
        // The n was consumed above, so the rest of null must follow.
        if (!r.parse_ident("ull")) return false;
        r.leave();
        c = r.peek_ws();
        // Exactly one entry is allowed: in {"a": null, "b": null} the comma is met here and the
        // read fails.
        if (c == '}') {
            r.eat();
            return true;
        }
        return r.fail(c < 0 ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedSomeValue);
    }
    if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
    return r.fail_peek(SyntaxError::ExpectedSomeValue);
}

Result<std::size_t> decode_variant(const Json& v, const std::string_view* names,
                                   std::size_t count) {
    const Json* payload = nullptr;
    std::string_view name;
    if (v.is_string()) {
        name = v.get_ref<const std::string&>();
    } else if (v.is_object()) {
        // Refuses {} as well as an object with several keys, since neither names one variant.
        if (v.size() != 1) return err(invalid_value_message(found::map(), "map with a single key"));
        auto it = v.begin();
        name = it.key();
        payload = &it.value();
    } else {
        return err(invalid_type(v, "string or map"));
    }
    std::size_t index = variant_index(name, names, count);
    // The name is judged before the payload, so {"x": 1} with an unknown x is reported as an
    // unknown variant, not as a wrong type.
    if (index == count) return err(unknown_variant_message(name, names, count));
    if (payload && !payload->is_null()) return err(invalid_type(*payload, "unit"));
    return index;
}

}  // namespace qv::json
