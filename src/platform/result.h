/*
 * Carries either a value or an error without exceptions. Failure wraps an error, so a function
 * returning Result<T> can return a T or fail("..."), and each constructor fills the matching slot.
 * The void specialisation keeps only the error and a failed flag. Every accessor asserts on the
 * wrong state, so callers test ok() or the bool conversion first.
 */
#pragma once

// Failures are values: a Result holds either a value or an error (by default
// one French sentence meant for the user). Nothing here throws.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavo {

template <typename E = std::string>
struct Failure {
    E error;
};
template <typename E>
Failure(E) -> Failure<E>;

inline Failure<std::string> fail(std::string message) {
    return Failure<std::string>{std::move(message)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    // Index 1 holds the error even when T and E are the same type. That is why the slot is named
    // rather than left for the variant to pick.
    Result(Failure<E> failure) : m_data(std::in_place_index<1>, std::move(failure.error)) {}
    // Accepts a Failure of another error type convertible to E, such as a Failure<const char*>
    // deduced from a string literal. A Failure<E> goes to the constructor above.
    template <typename F>
    requires(std::is_constructible_v<E, F> && !std::is_same_v<E, F>) Result(Failure<F> failure)
        : m_data(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_data);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_data);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_data));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const {
        assert(!ok());
        return std::get<1>(m_data);
    }
    T value_or(T fallback) const& { return ok() ? std::get<0>(m_data) : std::move(fallback); }

private:
    std::variant<T, E> m_data;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> failure) : m_error(std::move(failure.error)), m_failed(true) {}
    template <typename F>
    requires(std::is_constructible_v<E, F> && !std::is_same_v<E, F>) Result(Failure<F> failure)
        : m_error(E(std::move(failure.error))), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(m_failed);
        return m_error;
    }

private:
    E m_error{};
    bool m_failed = false;
};

}  // namespace tavo
