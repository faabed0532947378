#pragma once
// LEAD NOTE FOR THE JSON-LAYER ENGINEER (remove this line when you edit the file): before anything else read /work/main/HELPERS-READ-FIRST.md, the binding house rules (no commits, own build folder build/json, rules on naming and comments).
// Reading typed values out of generic JSON values, with the reasons the page
// sees when a value has the wrong type ("invalid type: null, expected a string").
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace qv::json {

using Json = nlohmann::json;

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

template <class T, class = void>
struct Decoder;

template <class T>
Result<T> decode(const Json& v) {
    return Decoder<T>::decode(v);
}

template <>
struct Decoder<Json> {
    static Result<Json> decode(const Json& v) { return v; }
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Json& v) {
        if (!v.is_string()) return err(invalid_type(v, "a string"));
        return v.get_ref<const std::string&>();
    }
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Json& v) {
        if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <class T>
constexpr const char* integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> decode(const Json& v) {
        const char* name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return err("invalid value: integer `" + std::to_string(u) + "`, expected " + name);
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return err("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return err("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return err("invalid value: integer `" + std::to_string(i) + "`, expected " + name);
            }
            return static_cast<T>(i);
        }
        return err(invalid_type(v, name));
    }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static Result<T> decode(const Json& v) {
        if (!v.is_number()) return err(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
        return static_cast<T>(v.get<double>());
    }
};

template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Decoder<T>::decode(v);
        if (!r) return std::move(r).take_error();
        return std::optional<T>(std::move(r).value());
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return err(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = Decoder<T>::decode(e);
            if (!r) return std::move(r).take_error();
            out.push_back(std::move(r).value());
        }
        return out;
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
            out.emplace(it.key(), std::move(r).value());
        }
        return out;
    }
};

}  // namespace qv::json
