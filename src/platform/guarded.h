#pragma once

// A value behind a mutex that can be poisoned. C++ mutexes do not poison, so
// the state is explicit: a holder that ends abnormally (an exception leaving
// the scope of the lock) marks it, and from then on lock() refuses. Users
// decide what a poisoned lock means for them (readers: defaults; writers: an error).

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo {

template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions(other.m_exceptions) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions)
                m_owner->poison();
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    // The locked value, or nullopt when the lock is poisoned.
    std::optional<Lock> lock() {
        Lock held(*this);
        if (m_poisoned.load())
            return std::nullopt;
        return std::optional<Lock>(std::move(held));
    }
    void poison() { m_poisoned.store(true); }
    bool is_poisoned() const { return m_poisoned.load(); }

private:
    std::mutex m_mutex;
    T m_value{};
    std::atomic<bool> m_poisoned{false};
};

}  // namespace tavo
