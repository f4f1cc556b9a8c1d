// Value-or-error result used across every layer. No exceptions cross layers:
// functions that can fail return Result<T>, and callers return early on error.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace plat {

// An error is a message meant for a person (and, for page commands, the exact
// text a page receives).
struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_data(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(m_data); }
    const T& value() const& { assert(has_value()); return std::get<0>(m_data); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(m_data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { assert(!has_value()); return std::get<1>(m_data); }
    Error&& error() && { assert(!has_value()); return std::get<1>(std::move(m_data)); }

private:
    std::variant<T, Error> m_data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const {}  // lets PLAT_TRY work on Result<void>
    const Error& error() const& { assert(m_failed); return m_error; }
    Error&& error() && { assert(m_failed); return std::move(m_error); }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace plat

// Evaluates an expression yielding Result<T>; on error returns the error from
// the enclosing function, otherwise yields the value.
#define PLAT_TRY(expr)                                   \
    ({                                                   \
        auto _plat_try_result = (expr);                  \
        if (!_plat_try_result)                           \
            return std::move(_plat_try_result).error();  \
        std::move(_plat_try_result).value();             \
    })
