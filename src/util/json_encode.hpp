#pragma once
// Typed writing: Encoder<T> writes one T as JSON text through a Writer, or
// turns it into a generic value.
//
//   static void write(Writer& w, const T& v);
//   static Json to_value(const T& v);
//
// An f32 is written as an f32 ("1.1"); as a generic value it becomes the
// 64-bit number equal to it (written "1.100000023841858"). Non-finite floats
// become null. An absent optional is null.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_value.hpp"
#include "util/json_writer.hpp"

namespace qv::json {

template <class T, class = void>
struct Encoder;

template <>
struct Encoder<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Json to_value(const std::string& v) { return v; }
};

template <>
struct Encoder<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Json to_value(bool v) { return v; }
};

template <class T>
struct Encoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void write(Writer& w, T v) {
        if constexpr (std::is_unsigned_v<T>)
            w.unsigned_integer(v);
        else
            w.signed_integer(v);
    }
    static Json to_value(T v) {
        // Non-negative integers are unsigned, as the reader makes them.
        if constexpr (std::is_unsigned_v<T>)
            return static_cast<std::uint64_t>(v);
        else if (v >= 0)
            return static_cast<std::uint64_t>(v);
        else
            return static_cast<std::int64_t>(v);
    }
};

template <>
struct Encoder<float> {
    static void write(Writer& w, float v) { w.f32(v); }
    static Json to_value(float v) {
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    }
};

template <>
struct Encoder<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static Json to_value(double v) {
        if (!std::isfinite(v)) return nullptr;
        return v;
    }
};

template <>
struct Encoder<Json> {
    static void write(Writer& w, const Json& v) { w.value(v); }
    static Json to_value(const Json& v) { return v; }
};

template <>
struct Encoder<OptValue> {
    static void write(Writer& w, const OptValue& v) {
        if (v)
            w.value(*v);
        else
            w.null();
    }
    static Json to_value(const OptValue& v) { return v ? *v : Json(nullptr); }
};

template <class T>
struct Encoder<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Encoder<T>::write(w, *v);
        else
            w.null();
    }
    static Json to_value(const std::optional<T>& v) {
        return v ? Encoder<T>::to_value(*v) : Json(nullptr);
    }
};

template <class T>
struct Encoder<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Encoder<T>::write(w, e);
        w.end_array();
    }
    static Json to_value(const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(Encoder<T>::to_value(e));
        return out;
    }
};

template <class T>
struct Encoder<std::map<std::string, T>> {
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Encoder<T>::write(w, e);
        }
        w.end_object();
    }
    static Json to_value(const std::map<std::string, T>& v) {
        Json out = Json::object();
        for (const auto& [k, e] : v) out[k] = Encoder<T>::to_value(e);
        return out;
    }
};

// One T as JSON text.
template <class T>
std::string to_json_text(const T& v, Style style = Style::Compact) {
    std::string out;
    Writer w(out, style);
    Encoder<T>::write(w, v);
    return out;
}

template <class T>
Json to_json_value(const T& v) {
    return Encoder<T>::to_value(v);
}

}  // namespace qv::json
