/*
 * Turns JSON into C++ types through specialisations of Decoder, chosen at compile time. Containers
 * and optionals call the Decoder of their element type, so nested types such as a map of vectors
 * work without code of their own. Numbers take one route from both sources: number_of or the
 * reader's read_number fills a Number, and integer_from_number or float_from_number converts it,
 * which gives generic values and text the same range rules. In the text readers a false return
 * means that the reader holds the error, and callers pass it up at once.
 */
#pragma once
// Typed reading, from generic values (page arguments, backend data) and
// straight from JSON text. Decoder<T> reads one T both ways:
//
//   static Result<T> decode(const Json& v);        // no position in errors
//   static bool read(TextReader& r, T& out);       // sets r's error on failure
//
// with the reasons the page sees when a value has the wrong type ("invalid
// type: null, expected a string"; "invalid value: integer `256`, expected u8").
// Records (json_record.hpp) and custom decoders follow the same shape.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_error.hpp"
#include "util/json_float.hpp"
#include "util/json_reader.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace qv::json {

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

// The number a generic value holds, as the text reader would have read it;
// false when the value is no number.
bool number_of(const Json& v, Number& out);

// Left undefined, so using a type without a decoder fails to compile. The second parameter is
// there for the enable_if specialisations below.
template <class T, class = void>
struct Decoder;

template <class T>
Result<T> decode(const Json& v) {
    return Decoder<T>::decode(v);
}

// One whole text as a T: only white space may follow the value.
template <class T>
Result<T> from_json_text(std::string_view text) {
    TextReader r(text);
    T out{};
    // finish runs only after a successful read, so the first error is the one reported. T must be
    // default-constructible, as the value is read into an existing object.
    if (!Decoder<T>::read(r, out) || !r.finish()) return err(r.error());
    return out;
}

template <>
struct Decoder<Json> {
    static Result<Json> decode(const Json& v) { return v; }
    static bool read(TextReader& r, Json& out) { return r.read_value(out); }
};

template <>
struct Decoder<OptValue> {
    static Result<OptValue> decode(const Json& v) { return OptValue(v); }
    static bool read(TextReader& r, OptValue& out) {
        // No other JSON value begins with n, so one character decides between null and a value.
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        Json v;
        if (!r.read_value(v)) return false;
        out.assign(std::move(v));
        return true;
    }
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Json& v) {
        if (!v.is_string()) return err(invalid_type(v, "a string"));
        return v.get_ref<const std::string&>();
    }
    static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Json& v) {
        if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
    static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
};

template <class T>
constexpr const char* integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

// An integer of type T from a number; the reason on failure.
template <class T>
bool integer_from_number(const Number& n, T& out, std::string& reason) {
    const char* name = integer_name<T>();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // The maximum of T is not negative, so the cast keeps its value and the comparison is
            // exact. For u8, 255 passes and 256 fails; for i8 the limit is 127.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                reason = invalid_value_message(found::unsigned_integer(n.u), name);
                return false;
            }
            out = static_cast<T>(n.u);
            return true;
        case Number::Kind::Signed:
            // number_of uses Signed for negative numbers alone, and no negative number fits an
            // unsigned T.
            if constexpr (std::is_unsigned_v<T>) {
                reason = invalid_value_message(found::signed_integer(n.i), name);
                return false;
            } else {
                // Only the lower bound needs a test, because a negative number cannot exceed the
                // maximum. For i8, -128 passes and -129 fails.
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    reason = invalid_value_message(found::signed_integer(n.i), name);
                    return false;
                }
                out = static_cast<T>(n.i);
                return true;
            }
        case Number::Kind::Float:
            break;
    }
    // Reached for floating-point numbers only. Even 5.0 is refused, as a wrong type and not as a
    // value out of range.
    reason = invalid_type_message(found::floating(n.f), name);
    return false;
}

template <class T>
T float_from_number(const Number& n) {
    if constexpr (std::is_same_v<T, float>) {
        switch (n.kind) {
            case Number::Kind::Unsigned:
                // Goes straight from the integer to float, so it is rounded once and not a second
                // time by way of double.
                return static_cast<float>(n.u);
            case Number::Kind::Signed:
                return static_cast<float>(n.i);
            case Number::Kind::Float:
                break;
        }
        return narrow_to_f32(n.f);
    } else {
        switch (n.kind) {
            case Number::Kind::Unsigned:
                // Integers beyond 2^53 may be rounded without an error: 9007199254740993 becomes
                // 9007199254740992.
                return static_cast<double>(n.u);
            case Number::Kind::Signed:
                return static_cast<double>(n.i);
            case Number::Kind::Float:
                break;
        }
        return n.f;
    }
}

// bool counts as an integral type in C++, so it is excluded here and keeps its own decoder above.
template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> decode(const Json& v) {
        Number n;
        if (!number_of(v, n)) return err(invalid_type(v, integer_name<T>()));
        T out{};
        std::string reason;
        if (!integer_from_number(n, out, reason)) return err(std::move(reason));
        return out;
    }
    static bool read(TextReader& r, T& out) {
        Number n;
        if (!r.read_number(n, integer_name<T>())) return false;
        std::string reason;
        // The number was well formed but does not fit T, so the reason goes to the reader, which
        // holds the error for the caller.
        if (!integer_from_number(n, out, reason)) return r.fail_here(std::move(reason));
        return true;
    }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr const char* name() { return std::is_same_v<T, float> ? "f32" : "f64"; }
    static Result<T> decode(const Json& v) {
        Number n;
        if (!number_of(v, n)) return err(invalid_type(v, name()));
        return float_from_number<T>(n);
    }
    static bool read(TextReader& r, T& out) {
        Number n;
        if (!r.read_number(n, name())) return false;
        // Cannot fail: integers are accepted as well, so 3 is read as 3.0.
        out = float_from_number<T>(n);
        return true;
    }
};

template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Json& v) {
        // null means an empty optional and is not handed to T's decoder. For any other value T's
        // own error is passed on unchanged.
        if (v.is_null()) return std::optional<T>{};
        auto r = Decoder<T>::decode(v);
        if (!r) return std::move(r).take_error();
        return std::optional<T>(std::move(r).value());
    }
    static bool read(TextReader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.eat();
            // out is emptied before the rest of null is checked, so it is also empty when that
            // check fails.
            out.reset();
            return r.parse_ident("ull");
        }
        T v{};
        if (!Decoder<T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return err(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        // Stops at the first element that does not decode and returns its error; no partial vector
        // comes back.
        for (const auto& e : v) {
            auto r = Decoder<T>::decode(e);
            if (!r) return std::move(r).take_error();
            out.push_back(std::move(r).value());
        }
        return out;
    }
    // Reads elements until the closing bracket or the first failure. After a failure out may hold
    // the elements read so far, so callers must not use it.
    static bool read(TextReader& r, std::vector<T>& out) {
        int c = r.peek_ws();
        if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
        if (c != '[') return r.fail_invalid_type("a sequence");
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true, ok = true;
        for (;;) {
            // A positive answer means that another element follows, 0 that the list has ended, and
            // a negative one an error.
            int has = r.next_element(first);
            if (has <= 0) {
                ok = has == 0;
                break;
            }
            // A new item per round, so nothing of the previous element remains in it.
            T item{};
            if (!Decoder<T>::read(r, item)) {
                ok = false;
                break;
            }
            out.push_back(std::move(item));
        }
        // Pairs with enter above; the loop is left by break and not by return so that failures
        // pass through here too.
        r.leave();
        // Gets the outcome so far and returns the final one, so an ending that is not accepted
        // also makes the read fail.
        ok = r.end_seq(ok);
        if (!ok) r.fix_position();
        return ok;
    }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Json& v) {
        if (!v.is_object()) return err(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Decoder<T>::decode(it.value());
            if (!r) return std::move(r).take_error();
            // Keys of a parsed object are unique, so each emplace adds an entry.
            out.emplace(it.key(), std::move(r).value());
        }
        return out;
    }
    static bool read(TextReader& r, std::map<std::string, T>& out) {
        int c = r.peek_ws();
        if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
        if (c != '{') return r.fail_invalid_type("a map");
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true, ok = true;
        std::string key;
        for (;;) {
            int has = r.next_key(first);
            if (has <= 0) {
                ok = has == 0;
                break;
            }
            T item{};
            // Key, colon and value must be read in this order; the chain stops at the first
            // failure, so a later step does not run on misplaced input.
            if (!r.read_key(key) || !r.colon() || !Decoder<T>::read(r, item)) {
                ok = false;
                break;
            }
            // A key repeated in the text replaces the earlier value: {"a": 1, "a": 2} gives 2 for
            // a.
            out.insert_or_assign(key, std::move(item));
        }
        r.leave();
        ok = r.end_map(ok);
        if (!ok) r.fix_position();
        return ok;
    }
};

// Enums of named unit variants, written as their name: a decoder does
//   std::size_t i; if (!read_variant(r, kNames, std::size(kNames), i)) ...
// and maps the index to the enum. An unknown name fails with
// "unknown variant `x`, expected `a` or `b`".
bool read_variant(TextReader& r, const std::string_view* names, std::size_t count,
                  std::size_t& index);
// The counterpart for generic values. The result is a position in names, so reordering that array
// changes which enum value a caller's mapping yields.
Result<std::size_t> decode_variant(const Json& v, const std::string_view* names, std::size_t count);

}  // namespace qv::json
