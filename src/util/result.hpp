/*
 * Carries either outcome in one object, so a caller tests ok() before reading a side. The general
 * template keeps a variant with the value at index 0 and the error at index 1; the void form keeps
 * just an optional error. The macros move the Error out and return it, and the implicit
 * constructor from Error turns it into whatever Result type the caller returns.
 */
#pragma once
// Result<T>: a value or an error sentence, the way every fallible core call
// answers. The sentence reaches the page unchanged, so it is plain text.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// A type of its own, so that Result<std::string> can tell an error text from a string value.
struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    // Takes what T can be built from. Error is excluded so that it lands in index 1, and Result
    // itself so that copies and moves keep their own constructors.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    // A result of a value type that converts to T, errors passed on.
    template <class U, class = std::enable_if_t<!std::is_same_v<U, T> && !std::is_void_v<U> &&
                                                std::is_convertible_v<U&&, T>>>
    Result(Result<U>&& other)
        : v_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                        : std::variant<T, Error>(std::in_place_index<1>, std::move(other).take_error())) {}

    bool ok() const { return v_.index() == 0; }
    // For Result<bool> this tells success, not the flag held inside.
    explicit operator bool() const { return ok(); }

    // Reading the side that is not held throws std::bad_variant_access.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Valid only when ok() is false: dereferencing the empty optional is undefined.
    const std::string& error() const { return e_->message; }
    Error take_error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace qv

// Propagates an error of a Result-returning expression to the caller.
#define QV_TRY(expr)                                                  \
    do {                                                              \
        auto&& qv_try_result_ = (expr);                               \
        if (!qv_try_result_.ok()) return std::move(qv_try_result_).take_error(); \
    } while (0)

// Binds the value of a Result-returning expression or returns its error.
#define QV_TRY_ASSIGN(lhs, expr) QV_TRY_ASSIGN_IMPL(QV_CONCAT(qv_try_, __LINE__), lhs, expr)
// The extra level lets __LINE__ expand before the pasting, which gives each source line its own
// variable name.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
// Not wrapped in do/while, since lhs may declare a variable that must outlive the macro; being
// several statements, it needs braces under an if or else.
#define QV_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
    auto tmp = (expr);                                      \
    if (!tmp.ok()) return std::move(tmp).take_error();      \
    lhs = std::move(tmp).value()
