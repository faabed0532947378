#pragma once
// Typed records: a struct read from a JSON object by key or from a JSON array
// of its field values in declaration order, and written as an object in
// declaration order. One description serves text (with positions) and parsed
// values (without).
//
//   struct Project {
//       std::string id;
//       std::string name;
//       static const json::Record<Project>& json_record();
//   };
//   const json::Record<Project>& Project::json_record() {
//       static const json::Record<Project> r("Project", {
//           json::field<&Project::id>("id"),
//           json::field<&Project::name>("name"),
//       });
//       return r;
//   }
//
// after which Decoder<Project> and Encoder<Project> work, in lists and
// optionals too. Object form: keys match exactly; unknown keys are skipped
// whatever they hold; a key given twice fails with "duplicate field `k`";
// after the last member the first missing required field, in declaration
// order, fails with "missing field `k`". Array form: element i is field i;
// a missing element fails with "invalid length i, expected struct Project
// with 2 elements" unless its field is Defaulted; surplus elements fail
// ("trailing characters" in text, "invalid length n, expected fewer elements
// in array" for values). Defaults are the struct's member initialisers.
#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json_decode.hpp"
#include "util/json_encode.hpp"
#include "util/json_writer.hpp"

namespace qv::json {

enum class Presence : std::uint8_t {
    Auto,       // Optional for std::optional and OptValue members, else Required
    Required,   // a missing key or element fails the read
    Optional,   // a missing key leaves the member none; the array form still needs the element
    Defaulted,  // a missing key or element keeps the member's default
};

enum class Emit : std::uint8_t {
    Always,        // absent optionals as null
    UnlessAbsent,  // leave out an absent optional
    UnlessEmpty,   // leave out an empty text or list
};

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    bool (*read)(TextReader&, R&);
    std::string (*decode)(const Json&, R&);  // the reason, empty on success
    void (*write)(Writer&, const R&);
    Json (*to_value)(const R&);
    bool (*omitted)(const R&);  // null: always written
};

namespace detail {
template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
    using Class = C;
    using Type = T;
};

template <class T>
struct IsOptionalLike : std::false_type {};
template <class T>
struct IsOptionalLike<std::optional<T>> : std::true_type {};
template <>
struct IsOptionalLike<OptValue> : std::true_type {};
}  // namespace detail

template <auto M, class Dec = Decoder<typename detail::MemberOf<M>::Type>,
          class Enc = Encoder<typename detail::MemberOf<M>::Type>>
Field<typename detail::MemberOf<M>::Class> field(std::string_view key,
                                                 Presence presence = Presence::Auto,
                                                 Emit emit = Emit::Always) {
    using R = typename detail::MemberOf<M>::Class;
    using T = typename detail::MemberOf<M>::Type;
    constexpr bool optional_like = detail::IsOptionalLike<T>::value;
    if (presence == Presence::Auto)
        presence = optional_like ? Presence::Optional : Presence::Required;

    Field<R> f{};
    f.key = key;
    f.presence = presence;
    f.read = [](TextReader& r, R& rec) { return Dec::read(r, rec.*M); };
    f.decode = [](const Json& v, R& rec) -> std::string {
        auto res = Dec::decode(v);
        if (!res) return res.error();
        rec.*M = std::move(res).value();
        return {};
    };
    f.write = [](Writer& w, const R& rec) { Enc::write(w, rec.*M); };
    f.to_value = [](const R& rec) { return Enc::to_value(rec.*M); };
    f.omitted = nullptr;
    if (emit == Emit::UnlessAbsent) {
        if constexpr (optional_like)
            f.omitted = [](const R& rec) { return !(rec.*M).has_value(); };
        else
            throw std::invalid_argument("Emit::UnlessAbsent needs an optional member");
    } else if (emit == Emit::UnlessEmpty) {
        if constexpr (requires(const T& t) { t.empty(); })
            f.omitted = [](const R& rec) { return (rec.*M).empty(); };
        else
            throw std::invalid_argument("Emit::UnlessEmpty needs a text or list member");
    }
    return f;
}

template <class R>
class Record {
  public:
    static constexpr std::size_t kMaxFields = 128;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    Record(std::string_view name, std::initializer_list<Field<R>> fields)
        : Record(name, std::vector<Field<R>>(fields)) {}
    // For records that share a run of fields with another record.
    Record(std::string_view name, std::vector<Field<R>> fields)
        : name_(name),
          fields_(std::move(fields)),
          expecting_("struct " + std::string(name)),
          length_expecting_(struct_with_elements(name, fields_.size())) {
        if (fields_.size() > kMaxFields) throw std::invalid_argument("record has too many fields");
    }

    std::string_view name() const { return name_; }
    const std::string& expecting() const { return expecting_; }  // "struct Name"
    std::size_t size() const { return fields_.size(); }
    const Field<R>& operator[](std::size_t i) const { return fields_[i]; }

    // The field whose key is exactly `key`, or npos. Lengths first, then bytes.
    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& k = fields_[i].key;
            if (k.size() == key.size() && k == key) return i;
        }
        return npos;
    }

    // ---- text: the object or array form; `out` starts default-constructed.
    bool read(TextReader& r, R& out) const {
        int c = r.peek_ws();
        if (c < 0) return r.fail_peek(SyntaxError::EofWhileParsingValue);
        bool ok;
        if (c == '{') {
            if (!r.enter()) return false;
            r.eat();
            ok = read_members(r, out);
            r.leave();
            ok = r.end_map(ok);
        } else if (c == '[') {
            if (!r.enter()) return false;
            r.eat();
            ok = read_elements(r, out);
            r.leave();
            ok = r.end_seq(ok);
        } else {
            return r.fail_invalid_type(expecting_);
        }
        if (!ok) r.fix_position();
        return ok;
    }

    // The members of an object whose brace the caller consumed; stops before
    // the closing brace.
    bool read_members(TextReader& r, R& out) const {
        std::bitset<kMaxFields> seen;
        bool first = true;
        std::string key;
        for (;;) {
            int has = r.next_key(first);
            if (has < 0) return false;
            if (has == 0) break;
            if (!r.read_key(key)) return false;
            std::size_t i = index_of(key);
            if (i == npos) {
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            if (seen[i]) return r.fail_message(duplicate_field_message(fields_[i].key));
            if (!r.colon() || !fields_[i].read(r, out)) return false;
            seen.set(i);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (!seen[i] && fields_[i].presence == Presence::Required)
                return r.fail_message(missing_field_message(fields_[i].key));
        return true;
    }

    // The elements of an array whose bracket the caller consumed; stops
    // before the closing bracket (surplus elements are the caller's).
    bool read_elements(TextReader& r, R& out) const {
        bool first = true;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            int has = r.next_element(first);
            if (has < 0) return false;
            if (has == 0) {
                if (fields_[i].presence == Presence::Defaulted) continue;
                return r.fail_message(invalid_length_message(i, length_expecting_));
            }
            if (!fields_[i].read(r, out)) return false;
        }
        return true;
    }

    // ---- parsed values; the reason on failure, empty on success.
    std::string decode_into(const Json& v, R& out) const {
        if (v.is_object()) return decode_members(v, out);
        if (v.is_array()) return decode_elements(v, out);
        return invalid_type(v, expecting_);
    }

    std::string decode_members(const Json& v, R& out) const {
        std::bitset<kMaxFields> seen;
        // A generic object holds each key once, in byte order.
        for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
            std::size_t i = index_of(k);
            if (i == npos) continue;
            std::string e = fields_[i].decode(val, out);
            if (!e.empty()) return e;
            seen.set(i);
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (!seen[i] && fields_[i].presence == Presence::Required)
                return missing_field_message(fields_[i].key);
        return {};
    }

    std::string decode_elements(const Json& v, R& out) const {
        const auto& items = v.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= items.size()) {
                if (fields_[i].presence == Presence::Defaulted) continue;
                return invalid_length_message(i, length_expecting_);
            }
            std::string e = fields_[i].decode(items[i], out);
            if (!e.empty()) return e;
        }
        if (items.size() > fields_.size())
            return invalid_length_message(items.size(), "fewer elements in array");
        return {};
    }

    // ---- writing, in declaration order
    void write(Writer& w, const R& rec) const {
        w.begin_object();
        for (const auto& f : fields_) {
            if (f.omitted && f.omitted(rec)) continue;
            w.key(f.key);
            f.write(w, rec);
        }
        w.end_object();
    }

    // As a generic value (members then sit in key order).
    Json to_value(const R& rec) const {
        Json obj = Json::object();
        auto& members = obj.get_ref<Json::object_t&>();
        for (const auto& f : fields_) {
            if (f.omitted && f.omitted(rec)) continue;
            members.insert_or_assign(std::string(f.key), f.to_value(rec));
        }
        return obj;
    }

  private:
    std::string_view name_;
    std::vector<Field<R>> fields_;
    std::string expecting_;
    std::string length_expecting_;
};

template <class T>
struct Decoder<T, std::void_t<decltype(T::json_record())>> {
    static Result<T> decode(const Json& v) {
        T out{};
        std::string e = T::json_record().decode_into(v, out);
        if (!e.empty()) return err(std::move(e));
        return out;
    }
    static bool read(TextReader& r, T& out) { return T::json_record().read(r, out); }
};

template <class T>
struct Encoder<T, std::void_t<decltype(T::json_record())>> {
    static void write(Writer& w, const T& v) { T::json_record().write(w, v); }
    static Json to_value(const T& v) { return T::json_record().to_value(v); }
};

}  // namespace qv::json
