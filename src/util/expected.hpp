/*
 * Carries a result or an error message through return values. Both convert implicitly, so a
 * function can return a plain value or `err(...)`, and the caller tests the object before reading
 * either side. The two macros at the end do that test and hand the error on to the next caller.
 */
#pragma once
// A value or the error text that says why there is none. Expected failures in
// this system are values carrying their exact message; exceptions are kept for
// what cannot happen.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantorel::util {

// A type of its own, so that an `Expected<std::string>` can tell an error text from a value.
struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Expected {
public:
    using value_type = T;

    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    // Lets a function return what `T` can be built from, such as a literal for `std::string`,
    // which would otherwise take two conversions. The exclusions leave `T`, `Error` and `Expected`
    // itself to the other constructors.
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Expected>)
    Expected(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Reading the wrong side stops at the assert; where asserts are compiled out, `std::get`
    // throws.
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { assert(!has_value()); return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    // Copies the held value, and the fallback argument is evaluated even when it is not used.
    template <class U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, Error> v_;
};

// A variant cannot hold `void`, so this form keeps a flag and a text. `return {};` means success.
template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error e) : error_(std::move(e.message)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& error() const { assert(failed_); return error_; }
    Error take_error() && { return Error{std::move(error_)}; }

private:
    std::string error_;
    // Kept apart from the text, so an error with an empty message still counts as a failure.
    bool failed_ = false;
};

}  // namespace vantorel::util

// Unwrap an Expected into `name` or return its error from the enclosing
// function (VANTOREL_TRY in synchronous bodies, VANTOREL_CO_TRY in coroutines).
#define VANTOREL_TRY(name, expr)                               \
    auto name##_result_ = (expr);                              \
    if (!name##_result_) return std::move(name##_result_).take_error(); \
    auto name = std::move(*name##_result_)

// Expands to three statements, so it cannot be the body of an `if` without braces. `expr` is
// evaluated once, and `name` owns the value moved out of it.
#define VANTOREL_CO_TRY(name, expr)                            \
    auto name##_result_ = (expr);                              \
    if (!name##_result_) co_return std::move(name##_result_).take_error(); \
    auto name = std::move(*name##_result_)

